// The settings key made at a first run: exactly the game's 298 values with
// their types and defaults, and "Path" the program's folder without a
// trailing backslash. (The order of creation is checked end to end, from
// the registry calls of the real program: tests/scenarios.)
#include "driver/SettingsDefaults.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "driver/RegKeyHandler.h"

namespace {

struct Value {
  DWORD type;
  std::string data;
};

// Reads every value of the key by enumerating indexes from 0 until RegEnumValueA fails, which it
// does past the last value. A key that cannot be opened gives an empty map, and the size check
// then reports that.
std::map<std::string, Value> ReadKey(const char* path) {
  std::map<std::string, Value> values;
  HKEY key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return values;
  for (DWORD i = 0;; ++i) {
    char name[256];
    BYTE data[512];
    // Both sizes are reset on each round, since RegEnumValueA replaces them with the lengths it
    // returned.
    DWORD nameSize = sizeof name, dataSize = sizeof data, type = 0;
    if (RegEnumValueA(key, i, name, &nameSize, nullptr, &type, data, &dataSize) != ERROR_SUCCESS) break;
    // dataSize includes the terminator that WriteProfileStringA stored, so the expected text is
    // built by Sz with one.
    values[std::string(name, nameSize)] = {type, std::string(reinterpret_cast<char*>(data), dataSize)};
  }
  RegCloseKey(key);
  return values;
}

// The four bytes of v as they lie in memory, which matches the little-endian layout of REG_DWORD
// data on Windows.
std::string Dword(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string Sz(const std::string& text) { return text + '\0'; }

TEST(SettingsDefaults, FirstRunWritesExactlyTheGamesDefaults) {
  RegDeleteKeyA(HKEY_CURRENT_USER, kSettingsKeyPath);
  // The global key must still be closed here, since CreateSettingsKeyWithDefaults requires that no
  // key is open.
  ASSERT_FALSE(SettingsKey.IsOpen());
  CreateSettingsKeyWithDefaults();

  std::map<std::string, Value> expected = {
      {"AccountName", {REG_SZ, Sz("Guest")}}, {"AccountPassword", {REG_SZ, Sz("")}},
      {"Music", {REG_DWORD, Dword(1)}},       {"SoundFX", {REG_DWORD, Dword(1)}},
      {"GamaCorrection", {REG_DWORD, Dword(1)}}, {"SavePassword", {REG_DWORD, Dword(0)}},
      {"Proxy", {REG_DWORD, Dword(0)}},       {"Dither", {REG_DWORD, Dword(0)}},
      {"OnlyBox", {REG_DWORD, Dword(0)}},
  };
  // 12 × 12 × 2 = 288 macro values join the 9 above, and Path makes 298.
  for (int m = 1; m <= 12; ++m)
    for (int k = 1; k <= 12; ++k)
      for (const char* s : {"a", "b"})
        expected["Macro" + std::to_string(m) + ":" + std::to_string(k) + s] = {REG_DWORD, Dword(0)};
  // The test binary has no Game.EXE module, so the code under test falls back to this program's
  // own file name.
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, sizeof self);
  std::string folder(self);
  // Cutting at the last backslash matches CutToFolder when a single separator stands there.
  folder.resize(folder.rfind('\\'));
  expected["Path"] = {REG_SZ, Sz(folder)};
  // Guards the arithmetic itself: the expected map must hold 298 entries before it is compared.
  ASSERT_EQ(expected.size(), 298u);

  const std::map<std::string, Value> actual = ReadKey(kSettingsKeyPath);
  EXPECT_EQ(actual.size(), 298u);
  for (const auto& [name, value] : expected) {
    auto it = actual.find(name);
    if (it == actual.end()) {
      ADD_FAILURE() << "missing " << name;
      continue;
    }
    EXPECT_EQ(it->second.type, value.type) << name;
    EXPECT_EQ(it->second.data, value.data) << name;
  }
  // The reverse pass catches extra values that the expected map lacks.
  for (const auto& [name, value] : actual) EXPECT_EQ(expected.count(name), 1u) << "unexpected " << name;
  EXPECT_NE(folder.back(), '\\');

  RegDeleteKeyA(HKEY_CURRENT_USER, kSettingsKeyPath);
}

TEST(SettingsDefaults, PathIsTheFolderWithoutATrailingBackslash) {
  const struct {
    const char* name;
    const char* folder;
  } cases[] = {
      {"C:\\Games\\Zarkhold\\Z3K Patch.exe", "C:\\Games\\Zarkhold"},
      {"C:\\Z3K Patch.exe", "C:"},
      {"Z3K Patch.exe", ""},
      {"\\Z3K Patch.exe", ""},
      {"C:\\Games\\\\Z3K Patch.exe", "C:\\Games"},
      {"\\\\host\\share\\Game.EXE", "\\\\host\\share"},
      {"", ""},
  };
  for (const auto& c : cases) {
    char name[kModuleNameRoom + 1];
    std::snprintf(name, sizeof name, "%s", c.name);
    CutToFolder(name);
    EXPECT_STREQ(name, c.folder) << c.name;
  }
}

}  // namespace
