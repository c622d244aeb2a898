/*
 * Runs the client side of the version exchange. StartConversation empties the received list,
 * parses the address and connects, and returns the attempt count that RunVersionRequests starts
 * from. RunVersionRequests polls on a clock that callers can replace, sends a request whenever
 * LastTick is more than a second old, and passes each popped packet to TakeReply.
 * HandOver.PhaseDone, set either by a valid reply or by the attempt limit, is what ends the loop.
 */
#include "net/VersionConversation.h"

#include <memory>

#include "net/KVXPacket.h"
#include "net/VersionMessages.h"
#include "platform/Clock.h"
#include "platform/Trace.h"
#include "state/DownloadServerQueue.h"
#include "state/RunState.h"

namespace {

constexpr uint32_t kPollPauseMs = 15;
constexpr uint32_t kRequestIntervalMs = 1000;

}  // namespace

// Example: "::example.org::8080x" skips the two leading colons, takes "example.org" as the host,
// skips the colon run, reads 8080 and ignores the trailing 'x'. "host:" keeps defaultPort.
// "host:0" fails, and so does "host:70000", once the value passes 65535.
bool SplitServerAddress(const char* text, std::string* host, uint16_t* port, uint16_t defaultPort) {
  if (text == nullptr) return false;
  const char* p = text;
  while (*p == ':') ++p;
  const char* end = p;
  while (*end != '\0' && *end != ':') ++end;
  if (end == p) return false;
  const char* q = end;
  while (*q == ':') ++q;
  uint32_t value = defaultPort;
  if (*q != '\0') {
    while (*q == ' ' || (*q >= '\t' && *q <= '\r')) ++q;
    if (*q == '+') ++q;
    if (*q < '0' || *q > '9') return false;
    value = 0;
    while (*q >= '0' && *q <= '9') {
      value = value * 10 + static_cast<uint32_t>(*q - '0');
      // Bounding the value at each digit keeps a long digit string from overflowing uint32_t.
      if (value > 65535) return false;
      ++q;
    }
    if (value == 0) return false;
  }
  // Outputs are written only on success, so a false return leaves host and port untouched.
  host->assign(p, end);
  *port = static_cast<uint16_t>(value);
  return true;
}

namespace {

// Reads one popped packet; true when it was a valid reply, now taken over
// into the run state.
bool TakeReply(KVXPacket* packet) {
  VersionReply reply;
  const ReplyCheck check = ReadVersionReply(packet, &reply);
  // Packets with too little payload or another ID are dropped without a trace line; only ID-65
  // packets are logged.
  if (check == ReplyCheck::kNoPacketId || check == ReplyCheck::kOtherPacketId) return false;
  platform::Trace("Case 65\r\n");
  if (check != ReplyCheck::kOk) {
    platform::TraceF("Reply refused: %s\r\n", ReplyCheckName(check));
    return false;
  }
  ServerVersion = reply.version;
  platform::TraceF("Nombre de Server [%d]\r\n", static_cast<int>(reply.servers.size()));
  {
    // The lock is held across every push, so another holder of the lock never sees part of the
    // list.
    DownloadServerLock hold(DownloadServerQueue);
    for (const DownloadServerAddress& s : reply.servers) DownloadServerQueue.PushAddress(hold, s);
  }
  // PhaseDone is set only after ServerVersion and the queue have been filled.
  HandOver.PhaseDone = 1;
  return true;
}

}  // namespace

uint8_t RunVersionRequests(PatchServerClient& client, uint8_t attempts, const ConversationClock& clock) {
  // An empty clock member falls back to the platform call.
  const std::function<uint32_t()> now = clock.now ? clock.now : [] { return platform::NowMs(); };
  const std::function<void(uint32_t)> sleep =
      clock.sleep ? clock.sleep : [](uint32_t ms) { platform::SleepMs(ms); };
  for (;;) {
    sleep(kPollPauseMs);
    const uint32_t t = now();
    // The unsigned subtraction keeps the test right across a counter wrap: LastTick 0xFFFFFF00 and
    // t 0x2E8 give 256 + 744 = 1000, which is not yet above the interval.
    if (static_cast<uint32_t>(t - LastTick.load()) > kRequestIntervalMs) {
      // Starting from StartConversation's 15, the first due request makes 16, sets PhaseDone and
      // is still sent; the loop then ends after draining the packets.
      ++attempts;
      if (attempts > kRequestAttemptLimit) HandOver.PhaseDone = 1;
      LastTick = t;
      KVXPacket request;
      WriteVersionRequest(&request);
      client.SendPacket(&request);
    }
    // Everything queued is looked at, so that junk cannot hold a reply back.
    std::unique_ptr<KVXPacket> packet;
    // The loop returns on the first valid reply and leaves any packets behind it queued.
    while (client.PopPacket(&packet))
      if (TakeReply(packet.get())) return attempts;
    if (HandOver.PhaseDone != 0) return attempts;
  }
}

uint8_t StartConversation(PatchServerClient& client, const char* addressText,
                          ReliableTransport::Callback handler) {
  // A reply that came after an earlier conversation ended belongs to the
  // server asked then, not to this one.
  client.ClearReceived();
  std::string host;
  uint16_t port = 0;
  if (!SplitServerAddress(addressText, &host, &port)) {
    platform::TraceF("Patch server address unusable: [%.99s]\r\n", addressText != nullptr ? addressText : "");
    client.Disconnect();
    // Returning the limit makes the first due request in RunVersionRequests exhaust the attempts.
    return kRequestAttemptLimit;
  }
  client.SetHost(host.c_str());
  client.SetPort(port);
  if (!handler) {
    PatchServerClient* self = &client;
    handler = [self](platform::Ipv4Address from, const uint8_t* body, uint32_t length) {
      self->QueueReceivedFrom(from, body, length);
    };
  }
  const int connected = client.Connect(std::move(handler));
  // Any result from Connect other than 1 counts as failure.
  return connected == 1 ? 0 : kRequestAttemptLimit;
}
