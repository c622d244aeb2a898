#include "ui/MessageTable.h"

#include <cstdio>
#include <mutex>

#include "platform/Text.h"
#include "platform/Trace.h"
#include "state/InstallationFiles.h"

namespace MessageTable {
namespace {

// Never destroyed: lookups may still come from other threads while one
// thread runs the exit handlers.
std::mutex& tableLock = *new std::mutex();
FILE* stream = nullptr;              // GUARDED_BY(tableLock)
char messageBuffer[kBufferSize];     // GUARDED_BY(tableLock)
bool reportedMissing = false;        // GUARDED_BY(tableLock)

// Reads one piece: at most kBufferSize - 1 bytes, ending after a line feed.
// Returns false at the end of the file with nothing read.
bool ReadPiece(FILE* f, char* piece) {
  size_t n = 0;
  int c = 0;
  while (n + 1 < kBufferSize && (c = std::getc(f)) != EOF) {
    piece[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  piece[n] = '\0';
  return n > 0;
}

bool Counts(const char* piece) {
  return piece[0] != '*' && piece[0] != '\r' && piece[0] != '\n';
}

// Cuts the text at its first line end and drops every underscore.
void Clean(char* text) {
  char* out = text;
  for (const char* in = text; *in != '\0'; ++in) {
    if (*in == '\r' || *in == '\n') break;
    if (*in != '_') *out++ = *in;
  }
  *out = '\0';
}

const char* LookUp(int32_t number) {
  if (number > 0) {
    messageBuffer[0] = '\0';
    if (stream == nullptr) {
      if (!reportedMissing) {
        platform::Trace("Language.Txt is not open: messages are empty\r\n");
        reportedMissing = true;
      }
    } else {
      static char piece[kBufferSize];
      std::rewind(stream);
      int32_t counted = 0;
      // A number beyond the last message gives the last message.
      while (counted < number && ReadPiece(stream, piece)) {
        if (!Counts(piece)) continue;
        ++counted;
        std::snprintf(messageBuffer, sizeof messageBuffer, "%s", piece);
      }
    }
  }
  Clean(messageBuffer);
  return messageBuffer;
}

}  // namespace

void Open() {
  std::lock_guard<std::mutex> hold(tableLock);
  if (stream != nullptr) std::fclose(stream);
  stream = std::fopen(kLanguageFileName, "rb");
  reportedMissing = false;
  if (stream == nullptr) platform::Trace("Language.Txt cannot be opened\r\n");
}

void Close() {
  std::lock_guard<std::mutex> hold(tableLock);
  if (stream != nullptr) std::fclose(stream);
  stream = nullptr;
}

const char* Get(int32_t number) {
  std::lock_guard<std::mutex> hold(tableLock);
  return LookUp(number);
}

size_t GetCopy(int32_t number, char* out, size_t capacity) {
  std::lock_guard<std::mutex> hold(tableLock);
  return CopyText(out, capacity, LookUp(number));
}

}  // namespace MessageTable
