// The gateway's announcements on Nostr: a NIP-35 torrent event for every upload and a NIP-71
// video event for videos, signed with the gateway's key and sent to its relays one by one.
// Read-only after construction; every method may run concurrently. The secret key is never
// logged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.h"
#include "nostr/relay.h"
#include "util/result.h"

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
const std::vector<std::string>& DefaultRelays();
// The WebTorrent trackers named in every video event.
const std::vector<std::string>& WebTorrentTrackers();

class Publisher {
public:
    Publisher(std::string privateKey, std::string publicKey, std::vector<std::string> relays)
        : privateKey_(std::move(privateKey)), publicKey_(std::move(publicKey)),
          relays_(std::move(relays)) {}
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    util::Result<Event> CreateTorrentEvent(const TorrentEventData& data) const;     // kind 2003
    util::Result<Event> CreateNIP71VideoEvent(const TorrentEventData& data) const;  // kind 21/22
    // The connections to every relay open together; then relay by relay in list order the
    // event is sent and its OK awaited, each connection bounded by deadline and each OK by 10
    // seconds (and deadline); succeeds when at least one relay accepted.
    util::Status PublishEvent(Deadline deadline, const Event& ev) const;
    util::Result<Event> PublishTorrentAnnouncement(Deadline deadline, const TorrentEventData& data) const;

    const std::string& PublicKey() const { return publicKey_; }
    const std::vector<std::string>& Relays() const { return relays_; }

private:
    util::Status publishToRelay(Deadline deadline, const util::Result<std::shared_ptr<Relay>>& relay,
                                const Event& ev) const;

    std::string privateKey_;  // 64 hex
    std::string publicKey_;   // 64 hex x-only
    std::vector<std::string> relays_;
};

// An empty key draws a fresh one (a new identity per start); an empty relay list becomes
// DefaultRelays().
util::Result<std::unique_ptr<Publisher>> NewPublisher(std::string_view privateKeyHex,
                                                      std::vector<std::string> relays);

}  // namespace nostr
