// Elsewhere than on Windows the system takes and gives bytes: arguments and
// narrow texts stay as they are.
#include "platform/Unicode.h"

namespace platform {

bool Utf8Arguments(int argc, char** argv, std::vector<std::string>* out) {
  out->assign(argv, argv + argc);
  return true;
}

bool NarrowToUtf8(std::string_view text, std::string* out) {
  out->assign(text);
  return true;
}

}  // namespace platform
