// The daemons and their service manager: readiness and reload
// notifications (systemd's sd_notify on Linux; nothing on Windows), a
// listening socket the manager holds for the daemon across its restarts
// (socket activation), and the process id for a pid file. Thread-safe.
#pragma once
#include <string>

namespace platform {

// Tells the service manager about the daemon's state, one or more
// "NAME=value" lines: "READY=1", "RELOADING=1", "STOPPING=1",
// "STATUS=text". Nothing happens when no manager listens (NOTIFY_SOCKET
// unset). Never fails the caller.
void NotifyService(const std::string& state);

// The listening IPv4 TCP socket the service manager passed (LISTEN_FDS),
// made non-blocking; -1 when none was passed, or with *problem set when
// what was passed is not one such socket. Takes the passed sockets out of
// the environment: call once.
int InheritedListenSocket(std::string* problem);

// The id of this process.
unsigned long ProcessId();

}  // namespace platform
