#include "net/PatchServerClient.h"

#include <cstring>

#include "net/KVXPacket.h"
#include "net/VersionMessages.h"
#include "platform/Clock.h"
#include "platform/Trace.h"
#include "state/DownloadServerQueue.h"
#include "state/RunState.h"

namespace {

constexpr uint32_t kPollPauseMs = 15;
constexpr uint32_t kRequestIntervalMs = 1000;

// A received packet with the copy of its datagram that it reads from.
// KVXPacket never frees an adopted buffer; this packet owns it and frees it
// with itself (the destructor is virtual, so the owner may hold it as a
// KVXPacket).
class ReceivedPacket : public KVXPacket {
 public:
  ReceivedPacket(const uint8_t* body, uint32_t length) : bytes_(new uint8_t[length]) {
    std::memcpy(bytes_.get(), body, length);
    adopted_ = SetBuffer(bytes_.get(), length) == 1;
  }
  bool Adopted() const { return adopted_; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  bool adopted_ = false;
};

// Clears the process-wide client's list at exit; the client itself lives on
// for the transport threads that may still deliver.
struct ClearAtExit {
  ~ClearAtExit() { PatchClient.ClearReceived(); }
};

}  // namespace

PatchServerClient& PatchClient = *new PatchServerClient();
static ClearAtExit clearAtExit;

PatchServerClient::PatchServerClient(TransportOptions options) : Options(std::move(options)) {}

PatchServerClient::~PatchServerClient() { Disconnect(); }

void PatchServerClient::Disconnect() {
  Transport.reset();
  AddressKnown = false;
  {
    std::lock_guard<std::mutex> hold(ReceivedLock);
    ReplySourceKnown = false;
  }
  if (HoldsSocketLibrary) {
    platform::NetCleanup();
    HoldsSocketLibrary = false;
  }
}

void PatchServerClient::SetHost(const char* text) { HostName_ = text != nullptr ? text : ""; }

void PatchServerClient::SetPort(uint16_t port) { Port_ = port; }

int PatchServerClient::Connect(ReliableTransport::Callback handler) {
  Disconnect();
  Transport.reset(new ReliableTransport(Options));
  HoldsSocketLibrary = platform::NetStartup();
  if (Transport->Open(std::move(handler), 0, platform::kAnyAddress) != 1)
    platform::Trace("Patch server client: the UDP socket cannot be opened\r\n");
  ServerAddress_ = platform::Ipv4Address{};
  uint32_t host = 0;
  if (HostName_.empty() || !platform::ResolveIpv4(HostName_.c_str(), &host)) {
    platform::TraceF("Patch server client: cannot resolve [%.99s]\r\n", HostName_.c_str());
    return 0;
  }
  ServerAddress_ = platform::Ipv4Address{host, Port_};
  AddressKnown = true;
  {
    std::lock_guard<std::mutex> hold(ReceivedLock);
    ReplySource = ServerAddress_;
    ReplySourceKnown = true;
  }
  return 1;
}

int PatchServerClient::SendPacket(KVXPacket* packet) {
  if (!AddressKnown || !Transport) return 0;
  packet->EncryptPacket();
  uint8_t* bytes = nullptr;
  int32_t length = 0;
  packet->GetBuffer(&bytes, &length);
  platform::Trace("Send Packet!\r\n");
  return Transport->Send(ServerAddress_, bytes, static_cast<uint32_t>(length), kResendIntervalMs, kTries);
}

int PatchServerClient::PopPacket(std::unique_ptr<KVXPacket>* out) {
  std::lock_guard<std::mutex> hold(ReceivedLock);
  if (ReceivedPackets.empty()) return 0;
  *out = std::move(ReceivedPackets.front());
  ReceivedPackets.pop_front();
  return 1;
}

void PatchServerClient::QueueReceived(const uint8_t* body, uint32_t length) {
  if (body == nullptr) return;
  std::unique_ptr<ReceivedPacket> packet(new ReceivedPacket(body, length));
  if (!packet->Adopted()) {
    platform::Trace("Packet dropped: no packet ID\r\n");
    return;
  }
  if (packet->DecryptPacket() != 1) {
    platform::Trace("Packet dropped: checksum\r\n");
    return;
  }
  std::lock_guard<std::mutex> hold(ReceivedLock);
  if (ReceivedPackets.size() >= kMaxReceivedPackets) return;
  ReceivedPackets.push_back(std::move(packet));
}

void PatchServerClient::QueueReceivedFrom(platform::Ipv4Address from, const uint8_t* body, uint32_t length) {
  {
    std::lock_guard<std::mutex> hold(ReceivedLock);
    if (!ReplySourceKnown || !(from == ReplySource)) {
      platform::TraceF("Packet dropped: from %s, not from the patch server\r\n", from.ToString().c_str());
      return;
    }
  }
  QueueReceived(body, length);
}

void PatchServerClient::ClearReceived() {
  std::lock_guard<std::mutex> hold(ReceivedLock);
  ReceivedPackets.clear();
}

size_t PatchServerClient::ReceivedCount() const {
  std::lock_guard<std::mutex> hold(ReceivedLock);
  return ReceivedPackets.size();
}

uint16_t PatchServerClient::LocalPort() const { return Transport ? Transport->LocalAddress().port : 0; }

void QueueReceivedPacket(platform::Ipv4Address from, const uint8_t* body, uint32_t length) {
  PatchClient.QueueReceivedFrom(from, body, length);
}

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
      if (value > 65535) return false;
      ++q;
    }
    if (value == 0) return false;
  }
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
  if (check == ReplyCheck::kNoPacketId || check == ReplyCheck::kOtherPacketId) return false;
  platform::Trace("Case 65\r\n");
  if (check != ReplyCheck::kOk) {
    platform::TraceF("Reply refused: %s\r\n", ReplyCheckName(check));
    return false;
  }
  ServerVersion = reply.version;
  platform::TraceF("Nombre de Server [%d]\r\n", static_cast<int>(reply.servers.size()));
  {
    std::lock_guard<std::mutex> hold(DownloadServerLock);
    for (DownloadServerAddress& s : reply.servers) {
      std::unique_ptr<DownloadServerEntry> entry(new DownloadServerEntry);
      entry->Port = s.port;
      entry->Host = std::move(s.host);
      DownloadServerQueue.PushBack(std::move(entry));
    }
  }
  PhaseDone = 1;
  return true;
}

}  // namespace

uint8_t RunVersionRequests(PatchServerClient& client, uint8_t attempts, const ConversationClock& clock) {
  const std::function<uint32_t()> now = clock.now ? clock.now : [] { return platform::NowMs(); };
  const std::function<void(uint32_t)> sleep =
      clock.sleep ? clock.sleep : [](uint32_t ms) { platform::SleepMs(ms); };
  for (;;) {
    sleep(kPollPauseMs);
    const uint32_t t = now();
    if (static_cast<uint32_t>(t - LastTick.load()) > kRequestIntervalMs) {
      ++attempts;
      if (attempts > kRequestAttemptLimit) PhaseDone = 1;
      LastTick = t;
      KVXPacket request;
      WriteVersionRequest(&request);
      client.SendPacket(&request);
    }
    // Everything queued is looked at, so that junk cannot hold a reply back.
    std::unique_ptr<KVXPacket> packet;
    while (client.PopPacket(&packet))
      if (TakeReply(packet.get())) return attempts;
    if (PhaseDone != 0) return attempts;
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
  return connected == 1 ? 0 : kRequestAttemptLimit;
}
