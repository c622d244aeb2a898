/*
 * Writes and removes a pid file that holds this process's id and a newline. WriteOwnPidFile writes
 * a temporary file named after the id and renames it over the path. RemoveOwnPidFile deletes the
 * path only when its text equals what this process would write.
 */
#include "server/common/PidFile.h"

#include <fstream>
#include <sstream>

#include "platform/Files.h"

// This process's id (PidFile_posix.cpp, PidFile_win32.cpp).
unsigned long OwnProcessId();

namespace {

std::string PidText() { return std::to_string(OwnProcessId()) + "\n"; }

}  // namespace

bool WriteOwnPidFile(const std::string& path, std::string* error) {
  const std::string temporary = path + "." + std::to_string(OwnProcessId()) + ".tmp";
  const std::string text = PidText();
  platform::File file;
  platform::FsError e = file.Create(temporary);
  if (e == platform::FsError::kOk) e = file.Write(text.data(), text.size());
  file.Close();
  // The rename happens only after a complete write, so a reader sees either the old file or the
  // whole new one.
  if (e == platform::FsError::kOk) e = platform::Rename(temporary, path);
  if (e == platform::FsError::kOk) return true;
  platform::RemoveFile(temporary);
  *error = e == platform::FsError::kNotFound ? "no such folder" : "cannot be written";
  return false;
}

void RemoveOwnPidFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  // A file rewritten by another process, or one that cannot be read, compares unequal and is left
  // in place.
  if (text.str() == PidText()) platform::RemoveFile(path);
}
