// An installation tree on the operator's disk, as z3k-release takes it into
// the store: its files and folders, checked for what a patch could not
// carry to a player's Windows folder, copied, compared, and listed in the
// installation's "Security.Chk". Names are the bytes on the disk, which must
// be UTF-8: they reach players' disks as the same characters.
//
// Linux. Thread-safety: no shared state.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace release {

struct TreeFile {
  std::string path;  // relative, '/' between components
  uint64_t size = 0;
};

// Walks root: every entry must be a regular file or a folder (no link, no
// device), named in UTF-8 as a patch may name it (patch::ValidPath), unique
// without regard to case; no roll-back file (*.rtp) at the top, which
// z3k-release alone makes. With dst (not empty), copies every file and
// folder into the new folder dst and makes the copy durable. files receives
// the regular files, sorted by path. False with a one-line error naming the
// entry.
bool TakeTree(const std::string& root, const std::string& dst, std::vector<TreeFile>* files, std::string* error);

// The first difference between two trees (a path only one holds, or whose
// content differs), leaving out the top-level names in skip (compared
// without case); "" when they hold the same.
std::string TreeDifference(const std::string& a, const std::string& b, const std::vector<std::string>& skip);

// "Security.Chk" for an installation whose files are `files`: a path line
// (Windows separators) and a size line per file, then "END", CR LF line
// ends. listed, when not empty, holds the text of the operator's own list:
// its paths are kept (looked up without case) and given this tree's sizes;
// otherwise every file is listed except the patcher's own files and names
// beyond ASCII (the client opens listed files through the ANSI API). False
// with an error when the operator's list names a file the tree lacks.
bool SecurityCheckText(const std::vector<TreeFile>& files, const std::string& listed, std::string* text,
                       std::string* error);

// Removes path and everything below it; true when nothing is left.
bool RemoveTree(const std::string& path);
// Writes text to path through path + ".tmp", flushed, renamed, the folder flushed.
bool WriteFileDurably(const std::string& path, const std::string& text, std::string* error);
// Reads a small file whole; false when it cannot.
bool ReadSmallFile(const std::string& path, size_t max, std::string* text);
// Flushes a folder's entries (after renames into it).
void SyncFolder(const std::string& path);
// Copies a file to a new path, durably.
bool CopyFileDurably(const std::string& from, const std::string& to, std::string* error);

}  // namespace release
