// The installation check at start: the files listed in "Security.Chk" (a path
// line and a size line per file, closed by the line "END") are looked at one
// after the other, and each one that is missing, held by another program or
// of another size gives the player a warning box. Only an unreadable list
// ends the run.
//
// The reading of the list is portable and bounded: every line is cut to its
// buffer and the rest of a longer line is skipped, so a long line never
// shifts the lines after it.
//
// Thread-safety: main thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Walks "Security.Chk" in the working directory and shows a "Warning" box for
// each problem, in the order of the list. When the list cannot be opened,
// shows message 187 with "Security.Chk" and ends the process with code 0.
// Windows build only.
void CheckInstallationFiles();

constexpr size_t kListedPathSize = 1000;  // 999 characters and the terminator
constexpr size_t kListedSizeLineSize = 100;

struct ListedFile {
  char path[kListedPathSize];          // without its line end
  char sizeLine[kListedSizeLineSize];  // as read, line end included
  uint32_t expectedSize;               // the size line as a number
};

enum class ListStep {
  kFile,       // *entry holds the next listed file
  kEnd,        // the line "END"
  kTruncated,  // the file ended before "END" (a path without its size line is dropped)
};

// Reads the next entry of an open list (opened in binary mode). A line ends
// after its line feed (CR LF or a bare LF, both removed from the path; the
// last line needs none). Empty lines where a path is due are skipped.
ListStep ReadListedFile(FILE* list, ListedFile* entry);

// The size line as a number, like atoi without its undefined overflow:
// leading blanks, an optional sign and decimal digits, taken modulo 2^32 (the
// check compares it with the low 32 bits of the file size).
uint32_t ParseListedSize(const char* text);

// False for names the check never opens: network and device names (two
// slashes or backslashes first: "\\host\share\f", "\\.\PhysicalDrive0",
// "\\?\C:\f"), and reserved device names such as "CON", "NUL", "COM1" or
// "LPT1.txt" in any folder. Such entries count as missing files.
bool NamesLocalFile(const char* path);
