/*
 * Writes small files whole and manages this process's pid file. ReplaceFile creates the temporary
 * file, writes it, closes it and renames it; it stops at the first failing step and removes the
 * temporary. Describe turns that step's error into the short text callers show. WritePidFile uses
 * ReplaceFile with a temporary named after the process id. RemovePidFile compares the file's text
 * with this process's own before deleting it.
 */
#include "server/common/StateFiles.h"

#include <fstream>
#include <sstream>

#include "platform/Files.h"
#include "platform/Service.h"

namespace {

const char* Describe(platform::FsError e) {
  switch (e) {
    case platform::FsError::kOk: return "no error";
    case platform::FsError::kNotFound: return "no such folder";
    case platform::FsError::kExists: return "exists";
    case platform::FsError::kLocked: return "in use";
    case platform::FsError::kDiskFull: return "disk full";
    case platform::FsError::kDenied: return "permission denied";
    case platform::FsError::kLink: return "a symbolic link is in the way";
    // kIo falls through to the text below, which also covers any value outside the listed ones.
    case platform::FsError::kIo: break;
  }
  return "input/output error";
}

std::string PidText() { return std::to_string(platform::ProcessId()) + "\n"; }

}  // namespace

bool ReplaceFile(const std::string& path, const std::string& temporary, const std::string& text, std::string* error) {
  platform::File file;
  platform::FsError e = file.Create(temporary);
  if (e == platform::FsError::kOk) e = file.Write(text.data(), text.size());
  // The file is closed even after a failed create or write, before the rename or the removal of
  // the temporary.
  file.Close();
  if (e == platform::FsError::kOk) e = platform::Rename(temporary, path);
  if (e == platform::FsError::kOk) return true;
  platform::RemoveFile(temporary);
  *error = Describe(e);
  return false;
}

bool WritePidFile(const std::string& path, std::string* error) {
  // The process id in the temporary name keeps two instances from writing into the same temporary
  // file.
  return ReplaceFile(path, path + "." + std::to_string(platform::ProcessId()) + ".tmp", PidText(), error);
}

void RemovePidFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  // The file is deleted only when its text is exactly this process's id and newline; a successor's
  // file, or an unreadable one, stays.
  if (text.str() == PidText()) platform::RemoveFile(path);
}
