// Windows: the arguments read again as UTF-16, narrow texts in the ANSI code
// page.
#include "platform/Unicode.h"

#include <windows.h>
#include <shellapi.h>

#include <climits>
#include <cwchar>

namespace platform {

// The argc/argv parameters are ignored. The arguments are read again from the process's UTF-16
// command line. After the first argument that fails to convert, the loop stops, that argument's
// text is still appended, and the function returns false.
bool Utf8Arguments(int, char**, std::vector<std::string>* out) {
  out->clear();
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return false;
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    std::string arg;
    // wchar_t is 16 bits on Windows, so each unit copies into a char16_t unchanged.
    ok = Utf16ToUtf8(std::u16string(wide[i], wide[i] + wcslen(wide[i])), &arg);
    out->push_back(std::move(arg));
  }
  LocalFree(wide);
  return ok;
}

// The conversion takes two passes: the first measures the UTF-16 length, the second converts.
// MB_ERR_INVALID_CHARS makes invalid ANSI bytes fail the call instead of being replaced.
bool NarrowToUtf8(std::string_view text, std::string* out) {
  out->clear();
  if (text.empty()) return true;
  // The Win32 call takes an int length, so longer texts are refused.
  if (text.size() > INT_MAX) return false;
  const int len = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), len, nullptr, 0);
  if (n <= 0) return false;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), len, &wide[0], n) != n) return false;
  return Utf16ToUtf8(std::u16string(wide.begin(), wide.end()), out);
}

}  // namespace platform
