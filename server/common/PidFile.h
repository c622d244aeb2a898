// The pid file of a server, for the tools that signal it (z3k-release tells
// the servers to reload by SIGHUP to the process it names). Written whole
// (a temporary file renamed over the name) once the server listens, and
// removed at its end only while it still names this process. No shared
// state.
#pragma once
#include <string>

// False with *error when the file cannot be written.
bool WriteOwnPidFile(const std::string& path, std::string* error);
void RemoveOwnPidFile(const std::string& path);
