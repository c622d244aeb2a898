// Command-line flags of z3k-downloadd, and the optional config file that
// holds the same flags one per line ("port 11678", '#' comments).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "download/DownloadProtocol.h"
#include "server/common/CommonFlags.h"

struct ServerOptions : serverflags::CommonFlags {
  std::string releases;                 // --releases DIR (required)
  std::string listen = "0.0.0.0";       // --listen ADDRESS (IPv4)
  uint16_t port = 11678;                // --port N (0: any free port)
  int maxConnections = 4096;            // --max-connections N
  int maxPerAddress = 8;                // --max-per-address N: connections from one client address
  int backlog = 1024;                   // --backlog N
  uint32_t requestTimeoutMs = 10000;    // --request-timeout SECONDS: accept to resume offset
  uint32_t idleTimeoutMs = 120000;      // --idle-timeout SECONDS
  uint32_t minRate = 1024;              // --min-rate BYTES_PER_SECOND (0: off)
  uint32_t rateWindowMs = 30000;        // --rate-window SECONDS
  std::vector<download::RefusalEntry> otherServers;  // --other-server HOST:PORT, repeatable
  bool quiet = false;                   // --quiet: no line per connection
  std::string requireSigned;            // --require-signed KEY_LIST: serve signed releases only
  uint32_t drainTimeoutMs = 60000;      // --drain-timeout SECONDS: running downloads at a stop
};

// argv[0] is the program name. On kError, *error says what is wrong.
OptionsResult ParseOptions(int argc, const char* const* argv, ServerOptions* options, std::string* error);

extern const char* const kUsage;
