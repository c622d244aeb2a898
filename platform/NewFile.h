// Files created new with chosen access, for the tools' key files: never over
// an existing name, and readable by their owner only when they hold a secret.
// POSIX: O_EXCL and the mode set exactly (0600 or 0644, whatever the umask);
// Windows: CREATE_NEW and, for the owner only, a protected access list that
// grants the current user alone. No shared state.
#pragma once
#include <cstddef>
#include <string>

#include "platform/Files.h"

namespace platform {

enum class NewFileAccess { kOwnerOnly, kEveryoneReads };

// Creates path (kExists when anything is there already), writes len bytes,
// forces them to the disk and closes the file. A failure after the create
// removes the file again.
FsError WriteNewFile(const std::string& path, const void* data, size_t len, NewFileAccess access);

}  // namespace platform
