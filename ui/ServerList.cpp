#include "ui/ServerList.h"

#include <cstring>

ServerEntry ServerTable[kServerTableSize];

namespace {
bool tableRead = false;  // main thread only
}  // namespace

void StripLineEnd(char* text) {
  char* out = text;
  for (const char* in = text; *in != '\0'; ++in)
    if (*in != '\r' && *in != '\n') *out++ = *in;
  *out = '\0';
}

namespace {

// One line of at most 499 bytes, line feed included; empty past the end.
void ReadField(FILE* file, char* field) {
  if (std::fgets(field, static_cast<int>(kServerFieldSize), file) == nullptr) field[0] = '\0';
  StripLineEnd(field);
}

void ReadRecord(FILE* file, ServerEntry& e) {
  ReadField(file, e.name);
  ReadField(file, e.address);
  ReadField(file, e.extra);
  ReadField(file, e.description);
  ReadField(file, e.webCaption);
  ReadField(file, e.webAddress);
}

}  // namespace

int ReadServerList(FILE* file) {
  // Records past the table are read into two scratch entries, only to find
  // where the list ends; they are never stored.
  static ServerEntry scratch[2];
  tableRead = true;
  auto slot = [](int i) -> ServerEntry& {
    return i < kServerTableSize ? ServerTable[i] : scratch[i % 2];
  };
  ReadRecord(file, slot(0));
  for (int i = 1; i <= kServerTableSize + 1; ++i) {
    ReadRecord(file, slot(i));
    if (std::strcmp(slot(i).name, slot(i - 1).name) == 0) return i - 1;
  }
  return kServerTableSize;
}

bool ServerTableWasRead() { return tableRead; }

const ServerEntry* FindServerEntry(const char* name) {
  for (const ServerEntry& e : ServerTable)
    if (std::strcmp(e.name, name) == 0) return &e;
  return nullptr;
}
