#include "platform/Service.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>

namespace platform {

void NotifyService(const std::string& state) {
  // 0 keeps NOTIFY_SOCKET set for the next call; a negative result (the
  // manager went away) changes nothing for the daemon.
  sd_notify(0, state.c_str());
}

unsigned long ProcessId() { return static_cast<unsigned long>(getpid()); }

}  // namespace platform
