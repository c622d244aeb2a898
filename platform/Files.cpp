// The parts of File that do not depend on the platform: its lifetime.
#include "platform/Files.h"

namespace platform {

File::~File() { Close(); }
File::File(File&& other) noexcept : h_(other.h_) { other.h_ = -1; }
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    h_ = other.h_;
    other.h_ = -1;
  }
  return *this;
}

}  // namespace platform
