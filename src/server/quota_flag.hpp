#pragma once
// MERGE: the enrichment client lifecycle owns the quota flag's setter; this stand-in sets the
// flag only, until that setter replaces it.

#include "server/state.hpp"

namespace vantoria::server {

inline void set_mmc_quota_exhausted() { state.mmc_quota_exhausted.store(true); }

}  // namespace vantoria::server
