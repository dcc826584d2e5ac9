#pragma once
// Model loading, the enrichment client's release and the health monitor, as start-up and
// shut-down call them.

#include <memory>

#include "server/state.hpp"

namespace vantoria::server {

// Builds the detector, the reader and the enrichment client from the configuration into
// `state`; reports through add_log and returns false on failure, never throws.
bool init_models(const ordered_json& config);

// Closes the enrichment client when it can be closed and forgets it.
void _release_mmc();

// A health monitor for the configuration (not started), or null while none is available.
std::shared_ptr<HealthMonitorRole> make_health_monitor(const ordered_json& config, double interval,
                                                       int max_failures);

}  // namespace vantoria::server
