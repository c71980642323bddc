#include "nostr/publisher.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "crypto/hash.h"
#include "crypto/secp256k1.h"
#include "log/log.h"
#include "util/worker_pool.h"

namespace nostr {
namespace {

int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string dims(const TorrentEventData& d) {
    return std::to_string(d.VideoWidth) + "x" + std::to_string(d.VideoHeight);
}

}  // namespace

const std::vector<std::string>& DefaultRelays() {
    static const std::vector<std::string> relays = {"wss://relay.damus.io", "wss://nos.lol",
                                                    "wss://relay.nostr.band"};
    return relays;
}

const std::vector<std::string>& WebTorrentTrackers() {
    static const std::vector<std::string> trackers = {"wss://tracker.openwebtorrent.com",
                                                      "wss://tracker.webtorrent.dev",
                                                      "wss://tracker.btorrent.xyz"};
    return trackers;
}

util::Result<std::unique_ptr<Publisher>> NewPublisher(std::string_view privateKeyHex,
                                                      std::vector<std::string> relays) {
    std::string hex(privateKeyHex);
    if (hex.empty()) hex = crypto::to_hex(crypto::generate_secret_key());
    std::string raw;
    if (!crypto::from_hex(hex, raw))
        return util::wrap("invalid private key hex", util::Error("encoding/hex: invalid byte or odd length"));
    if (raw.size() != 32) return util::Error("private key must be 32 bytes");
    auto pub = crypto::xonly_public_key(raw);
    if (!pub) return util::wrap("error deriving public key", pub.error());
    if (relays.empty()) relays = DefaultRelays();
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::make_unique<Publisher>(std::move(hex), crypto::to_hex(*pub), std::move(relays));
}

util::Result<Event> Publisher::CreateTorrentEvent(const TorrentEventData& d) const {
    Event ev;
    ev.kind = 2003;
    ev.created_at = unix_now();
    ev.content = d.Description;
    Tags& t = ev.tags;
    const bool video = d.MimeType.starts_with("video/");
    const bool audio = d.MimeType.starts_with("audio/");
    if (!d.Title.empty()) AppendUnique(t, {"title", d.Title});
    if (!d.InfoHash.empty()) AppendUnique(t, {"x", d.InfoHash});
    if (!d.FileName.empty() && d.FileSize > 0)
        AppendUnique(t, {"file", d.FileName, std::to_string(d.FileSize)});
    if (!d.WebSeedURL.empty()) AppendUnique(t, {"webseed", d.WebSeedURL});
    if (!d.MagnetLink.empty()) AppendUnique(t, {"magnet", d.MagnetLink});
    if (!d.BlossomHash.empty()) AppendUnique(t, {"blossom", d.BlossomHash});
    if (!d.StreamURL.empty()) AppendUnique(t, {"stream", d.StreamURL});
    if (!d.HLSPlaylistURL.empty()) AppendUnique(t, {"hls", d.HLSPlaylistURL});
    if (d.Duration > 0) AppendUnique(t, {"duration", std::to_string(d.Duration)});
    if (d.VideoWidth > 0 && d.VideoHeight > 0) {
        Tag tag = {"video", dims(d)};
        if (!d.FrameRate.empty()) {
            tag.push_back(d.FrameRate);
            if (!d.VideoCodec.empty()) tag.push_back(d.VideoCodec);
        }
        AppendUnique(t, std::move(tag));
    }
    if (!d.MimeType.empty()) AppendUnique(t, {"m", d.MimeType});
    AppendUnique(t, {"t", "torrent"});
    AppendUnique(t, {"t", "blossom"});
    if (video) {
        AppendUnique(t, {"t", "video"});
        if (!d.StreamURL.empty() || !d.HLSPlaylistURL.empty()) AppendUnique(t, {"t", "streaming"});
        AppendUnique(t, {"tcat", "video,streaming"});
    }
    if (audio) {
        AppendUnique(t, {"t", "audio"});
        AppendUnique(t, {"tcat", "audio"});
    }
    if (auto st = Sign(ev, privateKey_); !st) return util::wrap("error signing event", st.error());
    return ev;
}

util::Result<Event> Publisher::CreateNIP71VideoEvent(const TorrentEventData& d) const {
    Event ev;
    ev.kind = d.VideoWidth < d.VideoHeight ? 22 : 21;
    ev.created_at = unix_now();
    ev.content = d.Description;
    Tags& t = ev.tags;
    if (!d.Title.empty()) AppendUnique(t, {"title", d.Title});
    AppendUnique(t, {"published_at", std::to_string(ev.created_at)});
    if (!d.Description.empty()) AppendUnique(t, {"alt", d.Description});
    if (d.Duration > 0) AppendUnique(t, {"duration", std::to_string(d.Duration)});
    if (!d.HLSPlaylistURL.empty())
        AppendUnique(t, {"imeta", "dim " + dims(d), "url " + d.HLSPlaylistURL, "m application/x-mpegURL"});
    if (!d.StreamURL.empty())
        AppendUnique(t, {"imeta", "dim " + dims(d), "url " + d.StreamURL, "m " + d.MimeType,
                         "size " + std::to_string(d.FileSize)});
    if (!d.MagnetLink.empty()) {
        AppendUnique(t, {"magnet", d.MagnetLink});
        AppendUnique(t, {"webtorrent", d.MagnetLink});
        AppendUnique(t, {"streaming_method", "webtorrent"});
        AppendUnique(t, {"piece_order", "sequential"});
    }
    for (const auto& tracker : WebTorrentTrackers()) AppendUnique(t, {"ws_tracker", tracker});
    if (!d.WebSeedURL.empty()) AppendUnique(t, {"webseed", d.WebSeedURL});
    if (!d.InfoHash.empty()) AppendUnique(t, {"i", d.InfoHash});
    if (!d.BlossomHash.empty()) AppendUnique(t, {"blossom", d.BlossomHash});
    for (const char* topic : {"video", "p2p", "webtorrent", "streaming"}) AppendUnique(t, {"t", topic});
    if (d.VideoHeight >= 2160) AppendUnique(t, {"t", "4k"});
    else if (d.VideoHeight >= 720) AppendUnique(t, {"t", "hd"});
    if (auto st = Sign(ev, privateKey_); !st) return util::wrap("error signing NIP-71 event", st.error());
    return ev;
}

namespace {

// One event on its way to several relays. Guarded by mu; the waiting caller and the attempts
// share it, and whoever finishes last logs the tally.
struct Publication {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t relays = 0;
    std::size_t accepted = 0;
    std::size_t failed = 0;

    // Records one attempt's outcome; true for the last one.
    bool record(bool ok) {
        std::lock_guard lock(mu);
        ++(ok ? accepted : failed);
        cv.notify_all();
        return accepted + failed == relays;
    }
};

util::Status attempt(const std::string& url, const Event& ev) {
    const Deadline deadline = std::chrono::steady_clock::now() + Publisher::kRelayAttempt;
    auto relay = Relay::Connect(url, deadline);
    if (!relay) return util::wrap("error connecting to relay", relay.error());
    const Deadline ok_by = std::min(deadline, std::chrono::steady_clock::now() + Publisher::kOKWait);
    auto st = (*relay)->Publish(ev, ok_by);
    (*relay)->Close();
    if (!st) return util::wrap("error publishing event", st.error());
    return util::OK();
}

void finish(const std::shared_ptr<Publication>& pub, const std::string& url, const util::Status& st) {
    if (!st) logx::logf("Failed to publish to relay {}: {}", url, st.error().message());
    else logx::logf("Successfully published to relay {}", url);
    if (pub->record(st.ok())) {
        std::lock_guard lock(pub->mu);
        logx::logf("Published to {}/{} relays successfully", pub->accepted, pub->relays);
    }
}

}  // namespace

util::Status Publisher::PublishEvent(Deadline answer_by, const Event& ev) const {
    if (relays_.empty()) return util::Error("no relays configured");
    auto pub = std::make_shared<Publication>();
    pub->relays = relays_.size();
    for (const auto& url : relays_) {
        auto job = [pub, url, ev] { finish(pub, url, attempt(url, ev)); };
        if (!pool_->try_submit(std::move(job))) finish(pub, url, util::Error("publishing queue full"));
    }
    std::unique_lock lock(pub->mu);
    pub->cv.wait_until(lock, answer_by,
                       [&] { return pub->accepted > 0 || pub->accepted + pub->failed == pub->relays; });
    if (pub->accepted > 0) return util::OK();
    if (pub->failed == pub->relays)
        return util::Error(fmt::format("failed to publish to any relay ({} errors)", pub->failed));
    return util::Error("timed out: no relay accepted the event yet");
}

util::Result<Event> Publisher::PublishTorrentAnnouncement(Deadline answer_by,
                                                          const TorrentEventData& data) const {
    auto ev = CreateTorrentEvent(data);
    if (!ev) return util::wrap("error creating torrent event", ev.error());
    if (auto st = PublishEvent(answer_by, *ev); !st) return util::wrap("error publishing torrent event", st.error());
    return ev;
}

}  // namespace nostr
