// z3k-downloadd's server: one thread, one epoll loop over non-blocking
// sockets. Each connection is a small record, so thousands of slow clients
// cost little. Linux only.
//
// With --require-signed, a release (at start or at a reload) is served only
// when every patch it names is signed by a key of the key list
// (ReleaseSignatures.h); a reload that fails keeps the release served.
//
// Per connection: the ready byte on accept (or, at the connection limit or
// the limit per client address, a "server full" refusal naming the other
// servers); the version request; the reply header or a refusal (reason 1: no
// patch for that version, 3: the version is at or beyond our newest); the
// resume offset; the file from it. A half-close by the client after its
// resume offset ends only its sending. Deadlines: SlotPolicy.h.
//
// Release files: opened without following links when the manifest is
// loaded and kept open (ReleaseIndex.h). A connection keeps the file it
// started with; bytes are read, checked to come from an unchanged file and
// only then sent, so a file changed in place is never sent as a mix of old
// and new bytes: the step is refused (reason 1) and connections sending it
// are closed. A reload that finds a name served before standing for another
// file is refused (PublishedNames).
//
// Thread-safety: Run on one thread; RequestStop and RequestReload from any
// thread or a signal handler.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "server/downloadd/Options.h"

struct ServerStats {
  uint64_t accepted = 0;
  uint64_t refusedFull = 0;
  uint64_t refusedAddressFull = 0;  // "server full" for the client's address
  uint64_t refusedNoPatch = 0;
  uint64_t refusedNotUpToDate = 0;
  uint64_t refusedChanged = 0;      // reason 1 because the file changed in place (also in refusedNoPatch)
  uint64_t closedChanged = 0;       // closed because the file changed in place while being sent
  uint64_t completed = 0;
  uint64_t timedOut = 0;            // every deadline of SlotPolicy.h
  uint64_t bytesSent = 0;
};

class DownloadServer {
 public:
  explicit DownloadServer(const ServerOptions& options);
  ~DownloadServer();
  DownloadServer(const DownloadServer&) = delete;
  DownloadServer& operator=(const DownloadServer&) = delete;

  // Loads the release directory (with --require-signed: the key list and
  // every patch's signature) and starts listening. False with a message;
  // *badRelease (may be null) then tells a release or key list refused (a
  // configuration error) from a failure to listen.
  bool Open(std::string* error, bool* badRelease = nullptr);
  uint16_t Port() const;

  // Serves until RequestStop; then closes every connection. Returns the
  // process exit code (0).
  int Run();

  // Async-signal-safe.
  void RequestStop();
  void RequestReload();

  // Counters, read after Run has returned (or from Run's thread).
  ServerStats Stats() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends SIGTERM, SIGINT and SIGHUP to `server` (one per process).
void InstallSignalHandlers(DownloadServer* server);
