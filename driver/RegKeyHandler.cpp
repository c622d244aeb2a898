/*
 * Wraps one registry key handle, OpenKey: Create or Open sets it, the writes store REG_SZ and
 * REG_DWORD values through it, and the reads return the caller's default when it is null or the
 * query fails. String reads return ValueBuffer, which each call overwrites; the destructor closes
 * the handle, and for the global SettingsKey that happens at process exit.
 */
#include "driver/RegKeyHandler.h"

#include <vector>

#include "platform/Text.h"

RegKeyHandler SettingsKey;

RegKeyHandler::~RegKeyHandler() {
  if (OpenKey != nullptr) RegCloseKey(OpenKey);
}

int RegKeyHandler::Create(HKEY root, const char* path) {
  RootKey = root;
  SubKeyPath = path;
  HKEY key = nullptr;
  DWORD disposition = 0;
  char noClass[] = "";
  LONG r = RegCreateKeyExA(root, path, 0, noClass, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                           &key, &disposition);
  // A failure leaves OpenKey as it was.
  if (r != ERROR_SUCCESS) return 0;
  OpenKey = key;
  return 1;
}

int RegKeyHandler::Open(HKEY root, const char* path) {
  // Closing first means a failed Open leaves no key, so later writes do nothing and later reads
  // give their defaults.
  if (OpenKey != nullptr) {
    RegCloseKey(OpenKey);
    OpenKey = nullptr;
  }
  RootKey = root;
  SubKeyPath = path;
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return 0;
  OpenKey = key;
  return 1;
}

void RegKeyHandler::WriteProfileStringA(const char* name, const char* value) {
  if (OpenKey == nullptr || value == nullptr) return;
  // The length counts the terminator, so "abc" stores 4 bytes.
  RegSetValueExA(OpenKey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                 static_cast<DWORD>(lstrlenA(value) + 1));
}

void RegKeyHandler::WriteProfileInt(const char* name, uint32_t value) {
  if (OpenKey == nullptr) return;
  DWORD v = value;
  RegSetValueExA(OpenKey, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

const char* RegKeyHandler::GetProfileStringA(const char* name, const char* defaultText,
                                             int32_t* result) {
  DWORD size = kMaxStringData;
  LONG r = ERROR_INVALID_HANDLE;
  if (OpenKey != nullptr)
    r = RegQueryValueExA(OpenKey, name, nullptr, nullptr, reinterpret_cast<BYTE*>(ValueBuffer), &size);
  if (result != nullptr) *result = r;
  // On success size is the byte count read, at most 250, so index 250 still fits the 256-byte
  // buffer. A longer value fails with ERROR_MORE_DATA and takes the default.
  if (r == ERROR_SUCCESS && size <= kMaxStringData)
    ValueBuffer[size] = '\0';
  else
    CopyText(ValueBuffer, sizeof ValueBuffer, defaultText);
  return ValueBuffer;
}

uint32_t RegKeyHandler::GetProfileIntA(const char* name, uint32_t defaultValue) {
  if (OpenKey == nullptr) return defaultValue;
  DWORD type = 0, size = 0;
  if (RegQueryValueExA(OpenKey, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
    return defaultValue;
  std::vector<BYTE> data(size == 0 ? 1 : size);
  if (RegQueryValueExA(OpenKey, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
    return defaultValue;
  if (type != REG_DWORD) return defaultValue;
  // The last byte is the most significant.
  uint32_t value = 0;
  // Bytes 04 03 02 01 build 0x01, then 0x0102, then 0x010203, then 0x01020304.
  for (DWORD i = size; i > 0; --i) value = (value << 8) | data[i - 1];
  return value;
}
