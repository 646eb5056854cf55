// One running instance per user: the first caller holds a claim for the life of the process
// (the named mutex "Local\veilcast-host" on Windows; a lock on "veilcast.lock" in the data
// directory on Linux), later processes learn that one runs.
#pragma once

#include "core/error.hpp"

namespace veilcast {

enum class InstanceClaim { First, AlreadyRunning };

// An error when the claim itself cannot be made (fatal for the mode that asks).
Result<InstanceClaim> claim_single_instance();

}  // namespace veilcast
