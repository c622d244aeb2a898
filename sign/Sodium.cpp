#include "sign/Sodium.h"

#include <sodium.h>

namespace sign {

bool SodiumReady() {
  // sodium_init is idempotent and thread-safe itself; the static keeps later
  // calls from taking its lock.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace sign
