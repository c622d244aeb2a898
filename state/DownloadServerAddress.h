// A download server's address as the wire names it: an entry of the patch
// server's version reply and an entry of a download server's refusal have
// the same fields and the same meaning, so both codecs read and write this
// one type. The queue keeps its own record (DownloadServerEntry) and takes
// an address through PushAddress.
// Plain value; no thread-safety of its own.
#pragma once
#include <cstdint>
#include <string>

struct DownloadServerAddress {
  uint16_t port = 0;  // host order
  std::string host;   // host name or dotted address
};
