// One open key of the Windows registry, read and written as text and 32-bit
// number values; every read has a default and never fails.
//
// Thread-safety: none; the process-wide `SettingsKey` is used from the main
// thread. `GetProfileStringA` returns the handler's own buffer, which the next
// call overwrites: callers copy the text at once.
#pragma once
#include <windows.h>

#include <cstdint>

#include "platform/Export.h"

// The client program exports every member function (Z3K_EXPORT).
class RegKeyHandler {
 public:
  Z3K_EXPORT RegKeyHandler() : SubKeyPath(nullptr), RootKey(nullptr), OpenKey(nullptr) {
    ValueBuffer[0] = '\0';
  }
  Z3K_EXPORT virtual ~RegKeyHandler();
  RegKeyHandler(const RegKeyHandler&) = delete;  // a copy would share the key handle
  RegKeyHandler& operator=(const RegKeyHandler&) = delete;

  // Creates the key below root (or opens it when it exists) with full access.
  // Returns 1 on success, 0 on failure; root and path are kept either way.
  Z3K_EXPORT int Create(HKEY root, const char* path);
  // Closes the key held, then opens an existing key with full access.
  Z3K_EXPORT int Open(HKEY root, const char* path);

  Z3K_EXPORT void WriteProfileStringA(const char* name, const char* value);
  Z3K_EXPORT void WriteProfileInt(const char* name, uint32_t value);

  // At most 250 bytes of data are accepted; a longer value, a missing one or
  // any failure gives the default. result (may be null) gets the registry's
  // code, 0 on success.
  Z3K_EXPORT const char* GetProfileStringA(const char* name, const char* defaultText, int32_t* result);
  // A value that is not a REG_DWORD gives the default.
  Z3K_EXPORT uint32_t GetProfileIntA(const char* name, uint32_t defaultValue);

  Z3K_EXPORT bool IsOpen() const { return OpenKey != nullptr; }

  static constexpr DWORD kMaxStringData = 250;

 private:
  const char* SubKeyPath;
  HKEY RootKey;
  HKEY OpenKey;
  char ValueBuffer[256];
};

// The game's settings key, HKEY_CURRENT_USER "Software\Oltrix\Z3K"; closed at
// process exit.
extern RegKeyHandler SettingsKey;
constexpr const char* kSettingsKeyPath = "Software\\Oltrix\\Z3K";
