#include "driver/SettingsDefaults.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "driver/RegKeyHandler.h"
#include "platform/Trace.h"

namespace {

// The game client's own values, in the order of creation, before the macros.
struct TextDefault {
  const char* name;
  const char* value;
};
struct NumberDefault {
  const char* name;
  uint32_t value;
};
constexpr TextDefault kTextDefaults[] = {{"AccountName", "Guest"}, {"AccountPassword", ""}};
constexpr NumberDefault kNumberDefaults[] = {
    {"Music", 1}, {"SoundFX", 1}, {"GamaCorrection", 1}, {"SavePassword", 0},
    {"Proxy", 0}, {"Dither", 0},  {"OnlyBox", 0},
};

// "Macro<m>:<k><a|b>" for m and k from 1 to 12, m outermost: 288 numbers, all 0.
void WriteMacroDefaults() {
  for (int m = 1; m <= 12; ++m)
    for (int k = 1; k <= 12; ++k)
      for (char s : {'a', 'b'}) {
        char name[16];
        std::snprintf(name, sizeof name, "Macro%d:%d%c", m, k, s);
        SettingsKey.WriteProfileInt(name, 0);
      }
}

}  // namespace

void CutToFolder(char* fileName) {
  char* last = std::strrchr(fileName, '\\');
  if (last == nullptr) {
    fileName[0] = '\0';
    return;
  }
  *last = '\0';
  // "C:\dir\\x.exe" or "\\x.exe": more backslashes before the cut would still
  // end the folder; the game reads "Path" without one.
  size_t n = std::strlen(fileName);
  while (n > 0 && fileName[n - 1] == '\\') fileName[--n] = '\0';
}

void CreateSettingsKeyWithDefaults() {
  platform::Trace("**** CREATING REGISTRY ****\r\n");
  SettingsKey.Create(HKEY_CURRENT_USER, kSettingsKeyPath);

  for (const TextDefault& d : kTextDefaults) SettingsKey.WriteProfileStringA(d.name, d.value);
  for (const NumberDefault& d : kNumberDefaults) SettingsKey.WriteProfileInt(d.name, d.value);
  WriteMacroDefaults();

  // Without a module "Game.EXE" in this process, the handle is null and the
  // name is this program's own. A name cut at the room's end is terminated.
  char path[kModuleNameRoom + 1] = {};
  const DWORD n = GetModuleFileNameA(GetModuleHandleA("Game.EXE"), path, static_cast<DWORD>(kModuleNameRoom));
  path[n < kModuleNameRoom ? n : kModuleNameRoom] = '\0';
  CutToFolder(path);
  SettingsKey.WriteProfileStringA("Path", path);
}
