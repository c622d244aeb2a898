// The Windows half of the installation check: opening the listed files and
// the warning boxes.
#include <windows.h>

#include <cstdlib>

#include "driver/InstallCheck.h"
#include "platform/Trace.h"
#include "state/ExitCode.h"
#include "state/InstallationFiles.h"
#include "ui/MessageBoxes.h"
#include "ui/MessageNumbers.h"
#include "ui/MessageTable.h"
#include "ui/SafeFormat.h"

namespace {

// The warning texts, formatted like wsprintfA: at most 1023 characters.
constexpr size_t kWarningSize = 1024;

constexpr const char* kFileUsedText =
    "Your file %s is currenlty used by another program or by the operating system himself. If you have "
    "another copy of Z3K open, please close it. If you don't have any other copy of Z3K open, you won't have "
    "any problem to play the game but you won't be able to patch.\r\n";
constexpr const char* kFileMissingText = "Your file %s is missing.\r\n";

HANDLE OpenListedFile(const char* path, DWORD access) {
  if (!NamesLocalFile(path)) return INVALID_HANDLE_VALUE;
  return CreateFileA(path, access, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void CloseIfOpen(HANDLE h) {
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

// Message 187 with its arguments; a message whose conversions do not match
// them is shown as it stands.
void FormatListMessage(char* out, const char* types, const char* a, const char* b, int size, const char* line) {
  char format[MessageTable::kBufferSize];
  MessageTable::GetCopy(kListedFileSizeMessage, format, sizeof format);
  FormatChecked(out, kWarningSize, format, types, a, b, size, line);
}

// One listed file. Its handles stay open until the player has closed the
// warning box, as the check of the next file must not find them.
void CheckListedFile(const ListedFile& entry) {
  HANDLE forWriting = OpenListedFile(entry.path, GENERIC_WRITE);
  uint32_t size = 0;
  if (forWriting != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(forWriting, &info)) size = info.nFileSizeLow;
  }
  if (size == entry.expectedSize) {
    CloseIfOpen(forWriting);
    return;
  }

  char text[kWarningSize];
  HANDLE forReading = INVALID_HANDLE_VALUE;
  if (size == 0) {
    // Not writable, or empty: a file that opens for reading (while our own
    // write handle, if any, is still open) is held by someone; else missing.
    forReading = OpenListedFile(entry.path, GENERIC_READ);
    FormatChecked(text, sizeof text, forReading != INVALID_HANDLE_VALUE ? kFileUsedText : kFileMissingText, "s",
                  entry.path);
  } else {
    FormatListMessage(text, "ssds", entry.path, entry.path, static_cast<int>(size), entry.sizeLine);
  }
  ShowWarningMessage(text);
  CloseIfOpen(forReading);
  CloseIfOpen(forWriting);
}

}  // namespace

void CheckInstallationFiles() {
  FILE* list = std::fopen(kSecurityCheckFileName, "rb");
  if (list == nullptr) {
    char text[kWarningSize];
    FormatListMessage(text, "s", kSecurityCheckFileName, nullptr, 0, nullptr);
    ShowWarningMessage(text);
    EndRun(ExitCode::kNotRun);
  }
  ListedFile entry;
  for (;;) {
    const ListStep step = ReadListedFile(list, &entry);
    if (step == ListStep::kEnd) break;
    if (step == ListStep::kTruncated) {
      platform::Trace("Security.Chk ends without its END line\r\n");
      break;
    }
    CheckListedFile(entry);
  }
  std::fclose(list);
}
