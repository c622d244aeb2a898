// Asking the running servers what players are served, in the players' own
// protocols: the patch server's version reply (UDP, the patcher's request)
// and a download server's answer for one version (TCP, up to the reply
// header; no file byte is fetched). z3k-release uses them to see a reload
// take effect and to report what is served; the tests use them to see that
// it did not change.
//
// Linux. Thread-safety: no shared state; each call opens its own socket.
#pragma once
#include <cstdint>
#include <string>

namespace release {

// The version the patch server at address ("host:port") announces. The
// request is sent up to three times, a second apart, within timeoutMs.
// False with an error naming the address.
bool AskAnnounced(const std::string& address, uint32_t timeoutMs, uint32_t* version, std::string* error);

struct Offer {
  bool refused = false;
  uint8_t reason = 0;       // when refused: 1 no patch, 2 full, 3 not up to date
  uint32_t to = 0;          // otherwise: the version the file leads to
  uint32_t size = 0;
  std::string file;
};
// What the download server at address answers a client at version.
bool AskDownload(const std::string& address, uint32_t version, uint32_t timeoutMs, Offer* offer,
                 std::string* error);

// "57to58.z3p (58, 1234 bytes)" or "refused (reason 3: not up to date)".
std::string Describe(const Offer& offer);

}  // namespace release
