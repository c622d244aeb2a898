#include "platform/Service.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

namespace platform {

void NotifyService(const std::string& state) {
  // 0 keeps NOTIFY_SOCKET set for the next call; a negative result (the
  // manager went away) changes nothing for the daemon.
  sd_notify(0, state.c_str());
}

int InheritedListenSocket(std::string* problem) {
  problem->clear();
  // 1: LISTEN_FDS and LISTEN_PID are removed, and the sockets closed on exec.
  const int n = sd_listen_fds(1);
  if (n <= 0) return -1;
  if (n != 1) {
    *problem = "the service manager passed " + std::to_string(n) + " sockets; one is wanted";
    return -1;
  }
  const int fd = SD_LISTEN_FDS_START;
  if (sd_is_socket_inet(fd, AF_INET, SOCK_STREAM, 1, 0) <= 0) {
    *problem = "the socket the service manager passed is not a listening IPv4 TCP socket";
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    *problem = "the socket the service manager passed cannot be made non-blocking";
    return -1;
  }
  return fd;
}

unsigned long ProcessId() { return static_cast<unsigned long>(getpid()); }

}  // namespace platform
