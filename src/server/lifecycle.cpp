#include "server/lifecycle.hpp"

// Stand-ins until model loading and the health monitor are built: no models, no monitor.

namespace vantoria::server {

bool init_models(const ordered_json&) { return false; }

void _release_mmc() { state.mmc.store(nullptr); }

std::shared_ptr<HealthMonitorRole> make_health_monitor(const ordered_json&, double, int) { return nullptr; }

}  // namespace vantoria::server
