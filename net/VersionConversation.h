// The version conversation with the patch server, portable: splitting the
// server's address text, setting up the client, and the request loop that
// asks once a second until the reply or the end of the attempts.
//
// Thread-safety: runs on the caller's thread (the driver's main thread); it
// touches the run state through its atomics and the download-server queue
// inside DownloadServerLock.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "net/PatchServerClient.h"
#include "net/VersionMessages.h"

// An address text "host" or "host:port" as the server list and the player
// give it. The text is split at ":" (leading colons skipped, a run of them
// counts as one); the second token, when there is one, is a decimal port
// (leading blanks and trailing characters ignored, as atoi reads it).
// Returns false for a text without a host, or with a port outside 1..65535;
// without a port defaultPort is used (the patch server's; the driver's proxy
// address has its own).
bool SplitServerAddress(const char* text, std::string* host, uint16_t* port,
                        uint16_t defaultPort = kDefaultPatchServerPort);

// The conversation's request loop on the caller's thread (run state of
// state/RunState.h: PhaseDone, LastTick, ServerVersion, and
// DownloadServerQueue under DownloadServerLock).
//
// Each pass: sleep 15 ms; when more than 1000 ms passed since LastTick, count
// an attempt (above 15 sets PhaseDone: exhausted), set LastTick and send a
// version request (also in the exhausting pass); then take the received
// packets: a valid version reply is read (ServerVersion, the download
// servers appended, PhaseDone set) and ends the loop; anything else is
// dropped. The loop also ends when PhaseDone is set. Returns the attempt
// count.
struct ConversationClock {
  std::function<uint32_t()> now;         // empty: platform::NowMs
  std::function<void(uint32_t)> sleep;   // empty: platform::SleepMs
};
uint8_t RunVersionRequests(PatchServerClient& client, uint8_t attempts,
                           const ConversationClock& clock = ConversationClock());

// Sets up the conversation with the server of the address text: empties the
// received list (a late reply to an earlier conversation is not this one's),
// splits the text, sets host and port and connects with handler (empty: the
// client's own QueueReceivedFrom). Returns the attempt count to start the loop
// with: 0, or 15 when the address is unusable or cannot be resolved (the
// next request then exhausts the attempts).
uint8_t StartConversation(PatchServerClient& client, const char* addressText,
                          ReliableTransport::Callback handler = nullptr);
