// libsodium's one-time start for the signing module and the patch engine's
// hash: sodium_init() runs once per process before any other libsodium call
// of ours. Thread-safe.
#pragma once

namespace sign {

// True once libsodium is ready; cheap after the first call.
bool SodiumReady();

}  // namespace sign
