// z3k-downloadd's server: one thread, one epoll loop over non-blocking
// sockets. Each connection is a small record, so thousands of slow clients
// cost little. Linux only.
//
// With --require-signed, a release (at start or at a reload) is served only
// when every patch it names is signed by a key of the key list
// (ReleaseSignatures.h); a reload that fails keeps the release served.
//
// Per connection: at the connection limit or the limit per client address,
// a "server full" refusal naming the other servers; otherwise the
// conversation of DownloadConnection.h, whose state each connection keeps
// (this file does its socket and file I/O). Deadlines: SlotPolicy.h.
//
// Release files: opened without following links when the manifest is
// loaded and kept open (ReleaseIndex.h). A connection keeps the file it
// started with; bytes are read, checked to come from an unchanged file and
// only then sent, so a file changed in place is never sent as a mix of old
// and new bytes: the step is refused (reason 1) and connections sending it
// are closed. A reload that finds a name served before standing for another
// file is refused (PublishedNames).
//
// Stopping: RequestDrain stops accepting (the listening socket is closed;
// connections queued on it are taken first), lets the connections already
// accepted finish up to the drain timeout, and ends Run; RequestStop ends
// it at once. The listening socket is opened with SO_REUSEPORT, so that a
// new instance can listen on the port while this one drains; or it is the
// socket the service manager holds across restarts (socket activation).
//
// Logs: a line per connection when it ends (LogLine: client, version asked,
// what was offered, result and reason by name, bytes, duration, rate), and
// lines of its own at start, reload, drain and stop. Metrics: every
// interval to --metrics-file, while not draining.
//
// Thread-safety: Run on one thread; RequestStop, RequestDrain and
// RequestReload from any thread or a signal handler.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "server/downloadd/DownloadConnection.h"
#include "server/downloadd/Options.h"

class DownloadServer {
 public:
  explicit DownloadServer(const ServerOptions& options);
  ~DownloadServer();
  DownloadServer(const DownloadServer&) = delete;
  DownloadServer& operator=(const DownloadServer&) = delete;

  // Loads the release directory (with --require-signed: the key list and
  // every patch's signature) and starts listening. False with a message;
  // *badRelease (may be null) then tells a configuration error (a release
  // or key list refused, or a socket from the service manager that is not
  // a listening IPv4 TCP socket) from a failure to listen.
  bool Open(std::string* error, bool* badRelease = nullptr);
  uint16_t Port() const;

  // Serves until RequestStop, or until a drain has ended; then closes every
  // connection left. Returns the process exit code (0).
  int Run();

  // Async-signal-safe.
  void RequestStop();
  void RequestDrain();
  void RequestReload();

  // Counters, read after Run has returned (or from Run's thread).
  ServerStats Stats() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends SIGTERM, SIGINT and SIGHUP to `server` (one per process): the first
// SIGTERM or SIGINT drains, the second stops at once.
void InstallSignalHandlers(DownloadServer* server);
