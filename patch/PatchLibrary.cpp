/*
 * Turns the library's command-line text into a patch file name and applies that patch to dir,
 * tracing the outcome. ParseCommandLine reads what MakeCommandLine writes. ApplyCommandLine turns
 * any exception into kIoError, so none leaves the call.
 */
#include "patch/PatchLibrary.h"

#include <cstring>

#include "platform/Trace.h"

namespace patch {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

bool ParseCommandLine(const char* commandLine, std::string* fileName) {
  if (!commandLine) return false;
  // The scan stops one byte past kMaxCommandLine, so an overlong text is rejected without being
  // read to its end.
  size_t len = strnlen(commandLine, kMaxCommandLine + 1);
  if (len > kMaxCommandLine) return false;
  std::string text(commandLine, len);
  while (!text.empty() && Blank(text.back())) text.pop_back();
  // Example: "a b.pat -u " loses its trailing blank, then its " -u", leaving "a b.pat". "x-u"
  // fails because no blank comes before "-u".
  if (text.size() < 3 || text.compare(text.size() - 2, 2, "-u") != 0 || !Blank(text[text.size() - 3]))
    return false;
  text.resize(text.size() - 3);
  size_t b = 0, e = text.size();
  while (b < e && Blank(text[b])) ++b;
  while (e > b && Blank(text[e - 1])) --e;
  std::string name = text.substr(b, e - b);
  // Quotes count only when they enclose the whole name. A lone quote, or a quote left inside the
  // name, rejects the text.
  if (!name.empty() && name.front() == '"') {
    if (name.size() < 2 || name.back() != '"') return false;
    name = name.substr(1, name.size() - 2);
  }
  if (name.empty() || name.find('"') != std::string::npos) return false;
  *fileName = name;
  return true;
}

ApplyResult ApplyCommandLine(const char* commandLine, const void* reserved, int flags,
                             const std::string& dir) {
  try {
    std::string name;
    if (reserved != nullptr || flags != 1 || !ParseCommandLine(commandLine, &name)) {
      platform::Trace("PATCHW32: bad arguments\r\n");
      return ApplyResult::kBadArguments;
    }
    std::string detail;
    ApplyResult r = ApplyPatch(name, dir, &detail);
    platform::TraceF("PATCHW32: %s: %s%s%s\r\n", name.c_str(), ResultName(r), detail.empty() ? "" : ": ",
                     detail.c_str());
    return r;
  } catch (...) {
    return ApplyResult::kIoError;
  }
}

}  // namespace patch
