// The server list "ServerList.Txt": records of six lines (name, address,
// extra, description, web-page caption, web-page address), ended by two
// consecutive records with equal names (after the last record, the empty
// records that a read past the end yields).
//
// Thread-safety: `ServerTable` belongs to the main thread.
#pragma once
#include <cstddef>
#include <cstdio>

constexpr size_t kServerFieldSize = 500;
constexpr int kServerTableSize = 200;

struct ServerEntry {
  char name[kServerFieldSize];
  char address[kServerFieldSize];
  char extra[kServerFieldSize];
  char description[kServerFieldSize];
  char webCaption[kServerFieldSize];
  char webAddress[kServerFieldSize];
};

extern ServerEntry ServerTable[kServerTableSize];

// Reads the whole list from an open "ServerList.Txt" into `ServerTable` and
// returns the number of entries. Reads stop at the table's end: a list of
// more than 200 records yields its first 200.
int ReadServerList(FILE* file);

// True once ReadServerList has filled the table in this run.
bool ServerTableWasRead();

// Removes every carriage return and line feed from text, in place.
void StripLineEnd(char* text);

// The first of the 200 entries whose name equals text exactly; null if none.
const ServerEntry* FindServerEntry(const char* name);
