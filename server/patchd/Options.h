// Command-line flags of z3k-patchd, and the config file that holds the same
// flags one per line without the dashes ("version 57", '#' comments). The
// whole command line is parsed again on SIGHUP, which rereads the file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "net/DatagramHeader.h"
#include "net/KVXPacket.h"
#include "net/VersionMessages.h"
#include "server/common/CommonFlags.h"

struct PatchdOptions : serverflags::CommonFlags {
  uint32_t listenHost = 0;          // --listen ADDRESS (IPv4, host order; 0: every address)
  uint16_t port = kDefaultPatchServerPort;  // --port N (0: a free port)
  bool versionSet = false;
  VersionReply reply;               // --version N, --download HOST:PORT[@WEIGHT] (repeatable, in order)
  std::vector<uint32_t> weights;    // one per download server (1 unless given)
  uint32_t rate = 32768;            // --rate BYTES: reply bytes per second per source address
  uint32_t burst = 65536;           // --burst BYTES: what a source may get at once
  uint32_t maxSources = 65536;      // --max-sources N: addresses with a reply budget held at once
  uint32_t maxPeers = 65536;        // --max-peers N: clients with reliable-reply state held at once
  uint32_t globalRate = 1u << 20;   // --global-rate BYTES: reply bytes per second over all sources
  uint32_t logRate = 20;            // --log-rate LINES: request-log lines per second over all sources
  std::string portFile;             // --port-file FILE: the bound port is written there
  std::string releases;             // --releases DIR: the release directory the version must agree with
  uint32_t threads = 0;             // --threads N: server threads (0: one per core)
};

// The highest weight of a download server.
constexpr uint32_t kMaxDownloadWeight = 1000;
// The most server threads.
constexpr uint32_t kMaxServerThreads = 64;

// "host:port" of download server i.
std::string DownloadServerName(const PatchdOptions& options, size_t i);

// argv[0] is the program name. On kError, *error says what is wrong. With
// --releases, the release directory is checked as z3k-downloadd and
// z3k-release check it (release/ReleaseCheck.h: the manifest, every file's
// kind, the chain of steps) and the version must be the newest one it leads
// to; a release that fails is an error like a bad flag, so the server does
// not start, or a reload keeps what it served.
OptionsResult ParsePatchdOptions(int argc, const char* const* argv, PatchdOptions* options, std::string* error);

// Bytes of the largest datagram the server sends with these options: its
// reply with the 12-byte datagram header.
uint32_t ReplyDatagramSize(const PatchdOptions& options);

// The version request on the wire: the datagram header, the scrambling
// header and the packet ID.
constexpr uint32_t kRequestDatagramSize = datagram::kHeaderSize + KVXPacket::kHeaderSize + sizeof kVersionPacketId;
// A reply is large when it and its acknowledgement come to more than this
// many times the request: a spoofed request draws that much to its victim.
constexpr uint32_t kLargeReplyFactor = 10;

// The warning for the log when the download servers make the reply large;
// empty otherwise.
std::string LargeReplyWarning(const PatchdOptions& options);

extern const char* const kPatchdUsage;
