#include <windows.h>

#include "platform/Service.h"

namespace platform {

// Windows services are not supported: the daemons run from a console there.
void NotifyService(const std::string&) {}

int InheritedListenSocket(std::string* problem) {
  problem->clear();
  return -1;
}

unsigned long ProcessId() { return GetCurrentProcessId(); }

}  // namespace platform
