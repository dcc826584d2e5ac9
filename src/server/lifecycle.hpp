#pragma once
// Model loading, the enrichment client's life, the usage query and the quota flag, as start-up,
// shut-down, the health monitor and the reload routes call them.

#include <cstdint>
#include <functional>
#include <memory>

#include "config/server_settings.hpp"
#include "server/state.hpp"

namespace vantoria::enrichment {
class EnrichmentClient;
}

namespace vantoria::server {

// Builds the detector and the reader from the configuration into the context's state, records the cloud
// login and re-creates the enrichment client. False (logged) when loading failed; a missing
// `models` section or one of its named keys is thrown before anything is loaded.
bool init_models(ServerContext& ctx, const ordered_json& config);

// Closes the enrichment client when it can be closed and forgets it. Never throws.
void _release_mmc(ServerContext& ctx);

// Replaces the enrichment client as the `mmc` section and the login say; logs its outcome and
// leaves no client on failure. Never throws. Calls of these two are serialised per context,
// so two clients never live at once. True when this call left a client in place (a concurrent
// release may drop it right after).
bool _init_mmc(ServerContext& ctx, const ordered_json& config, const ordered_json& creds);

// {mmc_daily_limit, mmc_calls_today, mmc_remaining} from the cloud service (3 s), or an empty
// object when no usage is known. Stores the two counters; a reply with calls left clears the
// quota flag. Never throws; no text it logs holds the address or the signature.
ordered_json _query_mmc_usage(ServerContext& ctx);

// The cloud login as load_credentials gives it; a login file that cannot be read as text counts
// as no login, with one warning until it reads again.
ordered_json server_credentials(ServerContext& ctx);

// Shut-down: a local engine still starting gives up and stops its child, and closes from now on
// give the child a short grace, so the process ends within the process manager's 5 s.
void begin_mmc_shutdown();

// ---- Quota flag ---------------------------------------------------------------------------

// The service refused a call for the day's quota (its explicit refusal, seen by the cloud client
// as quota_refusals() growing). Sets mmc_quota_exhausted only while the cloud backend is
// in force.
void mmc_quota_refused(ServerContext& ctx);
// The state's mmc_quota_exhausted, cleared first when the local date changed since it was set.
bool mmc_quota_exhausted(ServerContext& ctx);
// Clears the flag (re-initialisation, a usage reply with calls left).
void clear_mmc_quota(ServerContext& ctx);
// The cloud client's count of quota refusals, 0 for any other client; the recognition road
// reads it before and after an enrichment and calls mmc_quota_refused() when it grew.
std::uint64_t mmc_quota_refusals(const enrichment::EnrichmentClient* client);
// Tests: the local day number (any value that changes at local midnight); null restores the clock.
void set_local_day_clock_for_tests(ServerContext& ctx, std::function<std::int64_t()> clock);

// A health monitor for the configuration (not started), or null while none is available.
// The monitor's thread keeps ctx alive while it runs.
std::shared_ptr<HealthMonitorRole> make_health_monitor(const std::shared_ptr<ServerContext>& ctx,
                                                       const config::HealthSection& health);

}  // namespace vantoria::server
