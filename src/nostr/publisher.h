// The gateway's announcements on Nostr: a NIP-35 torrent event for every upload and a NIP-71
// video event for videos, signed with the gateway's key and sent to its relays in parallel.
// Read-only after construction; every method may run concurrently. The secret key is never
// logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.h"
#include "nostr/relay.h"
#include "util/result.h"
#include "util/worker_pool.h"

namespace nostr {

// Empty text and zero numbers mean absent and suppress the tags that use them.
struct TorrentEventData {
    std::string Title = {};
    std::string InfoHash = {};
    std::string FileName = {};
    int64_t FileSize = 0;
    std::string MagnetLink = {};
    std::string WebSeedURL = {};
    std::string BlossomHash = {};
    std::string Description = {};
    std::string HLSPlaylistURL = {};
    std::string StreamURL = {};
    int64_t Duration = 0;
    int VideoWidth = 0;
    int VideoHeight = 0;
    std::string FrameRate = {};
    std::string VideoCodec = {};
    std::string MimeType = {};
};

// Used when no relay is configured.
const std::vector<std::string>& default_relays();
// The WebTorrent trackers named in every video event.
const std::vector<std::string>& web_torrent_trackers();

class Publisher {
public:
    // Attempts of every publication share kPublishThreads threads of the publisher's own; the
    // queue bounds what waits behind them. Destruction waits for attempts still running.
    static constexpr std::size_t kPublishThreads = 8;
    static constexpr std::size_t kPublishQueue = 64;

    Publisher(std::string privateKey, std::string publicKey, std::vector<std::string> relays)
        : private_key_(std::move(privateKey)), public_key_(std::move(publicKey)), relays_(std::move(relays)),
          pool_(std::make_unique<util::WorkerPool>(kPublishThreads, kPublishQueue)) {}
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    util::Result<Event> CreateTorrentEvent(const TorrentEventData& data) const;     // kind 2003
    util::Result<Event> CreateNIP71VideoEvent(const TorrentEventData& data) const;  // kind 21/22
    // Sends the event to every relay at once, each attempt on the publishing pool and bounded
    // by kRelayAttempt. Returns as soon as one relay accepts (OK), when every relay has
    // failed ("failed to publish to any relay (<n> errors)"), or at answer_by ("timed out: no
    // relay accepted the event yet"); attempts still running then finish in the background.
    // The pool and its queue are bounded: an attempt it cannot take fails with "publishing
    // queue full".
    util::Status PublishEvent(Deadline answer_by, const Event& ev) const;
    util::Result<Event> PublishTorrentAnnouncement(Deadline answer_by, const TorrentEventData& data) const;

    // Connection and OK wait of one relay attempt together.
    static constexpr std::chrono::seconds kRelayAttempt{15};
    static constexpr std::chrono::seconds kOKWait{10};

    const std::string& public_key() const { return public_key_; }
    const std::vector<std::string>& relays() const { return relays_; }

private:
    std::string private_key_;  // 64 hex
    std::string public_key_;   // 64 hex x-only
    std::vector<std::string> relays_;
    std::unique_ptr<util::WorkerPool> pool_;
};

// An empty key draws a fresh one (a new identity per start; see identity.h for the kept one);
// an empty relay list becomes DefaultRelays().
util::Result<std::unique_ptr<Publisher>> NewPublisher(std::string_view private_key_hex,
                                                      std::vector<std::string> relays);

}  // namespace nostr
