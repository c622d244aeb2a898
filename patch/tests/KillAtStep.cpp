// Linked into a test copy of PATCHW32.dll for crash tests of the real client:
// when Z3K_KILL_AT names a step of the applier ("swap-in", or "swap-in:2" for
// its second time), the process ends right there, as if it had been killed,
// and leaves the installation as such a kill would. Without the variable
// the library works as built.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "patch/Apply.h"

namespace {

std::string g_step;
int g_count = 1;

bool KillAt(const char* step) {
  if (g_step == step && --g_count == 0) TerminateProcess(GetCurrentProcess(), 99);
  return false;
}

struct Install {
  Install() {
    const char* at = std::getenv("Z3K_KILL_AT");
    if (at == nullptr || *at == '\0') return;
    const char* colon = std::strchr(at, ':');
    g_step.assign(at, colon != nullptr ? static_cast<size_t>(colon - at) : std::strlen(at));
    if (colon != nullptr) g_count = std::atoi(colon + 1);
    patch::SetFaultHook(KillAt);
  }
} g_install;

}  // namespace
