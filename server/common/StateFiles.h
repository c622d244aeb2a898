// Small files a server writes for others to read: the metrics, the bound
// port, the pid file. Each is replaced whole (a temporary file, then a
// rename over the name), so a reader sees the old text or the new one,
// never a part. No shared state.
#pragma once
#include <string>

// Writes text to temporary and renames it over path. False with *error
// (the temporary file removed again) when either step fails.
bool ReplaceFile(const std::string& path, const std::string& temporary, const std::string& text, std::string* error);

// The pid file of this process: written at start, removed at the end
// only while it still names this process (an instance started beside a
// draining one has replaced it by then).
bool WritePidFile(const std::string& path, std::string* error);
void RemovePidFile(const std::string& path);
