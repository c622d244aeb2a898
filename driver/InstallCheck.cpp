// The portable half of the installation check: reading "Security.Chk".
#include "driver/InstallCheck.h"

#include <cctype>
#include <cstring>

namespace {

// Reads one line into out: at most capacity - 1 bytes, terminated; the rest
// of a longer line is read and dropped. Returns false at the end of the file
// when nothing was read. *length gets the number of bytes kept.
bool ReadLine(FILE* f, char* out, size_t capacity, size_t* length) {
  size_t n = 0;
  bool any = false;
  int c;
  while ((c = std::getc(f)) != EOF) {
    any = true;
    if (n + 1 < capacity) out[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  out[n] = '\0';
  *length = n;
  return any;
}

void RemoveLineEnd(char* text, size_t n) {
  if (n > 0 && text[n - 1] == '\n') --n;
  if (n > 0 && text[n - 1] == '\r') --n;
  text[n] = '\0';
}

bool IsSlash(char c) { return c == '\\' || c == '/'; }

bool EqualsIgnoringCase(const char* a, size_t n, const char* b) {
  if (std::strlen(b) != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// "CON", "nul.txt", "COM1 ", ...: the last component's name before its first
// dot (and without trailing blanks) is a device of the platform.
bool IsReservedDeviceName(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p)
    if (IsSlash(*p) || *p == ':') name = p + 1;
  size_t n = 0;
  while (name[n] != '\0' && name[n] != '.') ++n;
  while (n > 0 && name[n - 1] == ' ') --n;
  static const char* const kDevices[] = {"CON",  "PRN",  "AUX",  "NUL",  "CONIN$", "CONOUT$", "COM1", "COM2",
                                         "COM3", "COM4", "COM5", "COM6", "COM7",   "COM8",    "COM9", "LPT1",
                                         "LPT2", "LPT3", "LPT4", "LPT5", "LPT6",   "LPT7",    "LPT8", "LPT9"};
  for (const char* device : kDevices)
    if (EqualsIgnoringCase(name, n, device)) return true;
  return false;
}

}  // namespace

ListStep ReadListedFile(FILE* list, ListedFile* entry) {
  size_t n = 0;
  do {
    if (!ReadLine(list, entry->path, sizeof entry->path, &n)) return ListStep::kTruncated;
    RemoveLineEnd(entry->path, n);
  } while (entry->path[0] == '\0');
  if (std::strcmp(entry->path, "END") == 0) return ListStep::kEnd;

  if (!ReadLine(list, entry->sizeLine, sizeof entry->sizeLine, &n)) return ListStep::kTruncated;
  entry->expectedSize = ParseListedSize(entry->sizeLine);
  return ListStep::kFile;
}

uint32_t ParseListedSize(const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
  return negative ? 0u - value : value;
}

bool NamesLocalFile(const char* path) {
  if (IsSlash(path[0]) && IsSlash(path[1])) return false;
  return !IsReservedDeviceName(path);
}
