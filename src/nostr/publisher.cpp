/*
 * Turns a TorrentEventData into signed events and carries a signed event to several relays in
 * parallel. NewPublisher settles the key and the relay list, and the two Create methods build tags
 * from the fields and sign last. PublishEvent puts one attempt per relay on the pool, and attempt
 * connects, sends and waits for the answer. The outcome goes through finish into a Publication,
 * the tally shared by the waiting caller and the attempts. Because they hold it by shared_ptr, the
 * caller may leave on the first acceptance while the other attempts carry on.
 */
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
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string dims(const TorrentEventData& d) {
    return std::to_string(d.VideoWidth) + "x" + std::to_string(d.VideoHeight);
}

}  // namespace

const std::vector<std::string>& default_relays() {
    // Built once on first call, which the language makes thread-safe, so the returned reference
    // stays valid while other threads use it.
    static const std::vector<std::string> kRelays = {"wss://relay.damus.io", "wss://nos.lol", "wss://relay.nostr.band"};
    return kRelays;
}

const std::vector<std::string>& web_torrent_trackers() {
    static const std::vector<std::string> kTrackers = {"wss://tracker.openwebtorrent.com",
                                                       "wss://tracker.webtorrent.dev", "wss://tracker.btorrent.xyz"};
    return kTrackers;
}

util::Result<std::unique_ptr<Publisher>> NewPublisher(std::string_view private_key_hex,
                                                      std::vector<std::string> relays) {
    std::string hex(private_key_hex);
    // Only an empty key draws a new one; a malformed key is an error below, so a typing mistake
    // can't silently change the identity.
    if (hex.empty()) hex = crypto::to_hex(crypto::generate_secret_key());
    std::string raw;
    if (!crypto::from_hex(hex, raw))
        return util::wrap("invalid private key hex", util::Error("encoding/hex: invalid byte or odd length"));
    // Counts decoded bytes, so the text must have exactly 64 hex digits; 62 digits decode to 31
    // bytes and are refused.
    if (raw.size() != 32) return util::Error("private key must be 32 bytes");
    auto pub = crypto::xonly_public_key(raw);
    if (!pub) return util::wrap("error deriving public key", pub.error());
    if (relays.empty()) relays = default_relays();
    // Decoding takes place before this, so the loop only fixes the case of the stored key. The
    // cast to unsigned char is needed because tolower is undefined for negative values other than
    // EOF.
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
    if (!d.Title.empty()) append_unique(t, {"title", d.Title});
    if (!d.InfoHash.empty()) append_unique(t, {"x", d.InfoHash});
    // Name and size share one tag, so a missing name or a size of 0 drops both.
    if (!d.FileName.empty() && d.FileSize > 0) append_unique(t, {"file", d.FileName, std::to_string(d.FileSize)});
    if (!d.WebSeedURL.empty()) append_unique(t, {"webseed", d.WebSeedURL});
    if (!d.MagnetLink.empty()) append_unique(t, {"magnet", d.MagnetLink});
    if (!d.BlossomHash.empty()) append_unique(t, {"blossom", d.BlossomHash});
    if (!d.StreamURL.empty()) append_unique(t, {"stream", d.StreamURL});
    if (!d.HLSPlaylistURL.empty()) append_unique(t, {"hls", d.HLSPlaylistURL});
    if (d.Duration > 0) append_unique(t, {"duration", std::to_string(d.Duration)});
    if (d.VideoWidth > 0 && d.VideoHeight > 0) {
        Tag tag = {"video", dims(d)};
        // Values in this tag are told apart by position alone, so the codec is added only behind a
        // frame rate: 1920x1080, 30, h264. Without a frame rate the codec is left out, as it would
        // land in the frame rate's place.
        if (!d.FrameRate.empty()) {
            tag.push_back(d.FrameRate);
            if (!d.VideoCodec.empty()) tag.push_back(d.VideoCodec);
        }
        append_unique(t, std::move(tag));
    }
    if (!d.MimeType.empty()) append_unique(t, {"m", d.MimeType});
    append_unique(t, {"t", "torrent"});
    append_unique(t, {"t", "blossom"});
    if (video) {
        append_unique(t, {"t", "video"});
        if (!d.StreamURL.empty() || !d.HLSPlaylistURL.empty()) append_unique(t, {"t", "streaming"});
        append_unique(t, {"tcat", "video,streaming"});
    }
    if (audio) {
        append_unique(t, {"t", "audio"});
        append_unique(t, {"tcat", "audio"});
    }
    // The signature covers the kind, time, content and tags, so nothing in the event may change
    // after this step.
    if (auto st = sign(ev, private_key_); !st) return util::wrap("error signing event", st.error());
    return ev;
}

util::Result<Event> Publisher::CreateNIP71VideoEvent(const TorrentEventData& d) const {
    Event ev;
    // Portrait video gets 22: 1080x1920 compares 1080 < 1920. Square video, and video whose width
    // and height are both 0, falls to 21.
    ev.kind = d.VideoWidth < d.VideoHeight ? 22 : 21;
    ev.created_at = unix_now();
    ev.content = d.Description;
    Tags& t = ev.tags;
    if (!d.Title.empty()) append_unique(t, {"title", d.Title});
    append_unique(t, {"published_at", std::to_string(ev.created_at)});
    if (!d.Description.empty()) append_unique(t, {"alt", d.Description});
    if (d.Duration > 0) append_unique(t, {"duration", std::to_string(d.Duration)});
    // HLS playlist and direct stream each get an imeta tag of their own, so an event can carry
    // both. The playlist's type is fixed, while the stream takes MimeType and the file size.
    if (!d.HLSPlaylistURL.empty())
        append_unique(t, {"imeta", "dim " + dims(d), "url " + d.HLSPlaylistURL, "m application/x-mpegURL"});
    if (!d.StreamURL.empty())
        append_unique(t, {"imeta", "dim " + dims(d), "url " + d.StreamURL, "m " + d.MimeType,
                          "size " + std::to_string(d.FileSize)});
    if (!d.MagnetLink.empty()) {
        append_unique(t, {"magnet", d.MagnetLink});
        append_unique(t, {"webtorrent", d.MagnetLink});
        append_unique(t, {"streaming_method", "webtorrent"});
        append_unique(t, {"piece_order", "sequential"});
    }
    for (const auto& tracker : web_torrent_trackers()) append_unique(t, {"ws_tracker", tracker});
    if (!d.WebSeedURL.empty()) append_unique(t, {"webseed", d.WebSeedURL});
    if (!d.InfoHash.empty()) append_unique(t, {"i", d.InfoHash});
    if (!d.BlossomHash.empty()) append_unique(t, {"blossom", d.BlossomHash});
    for (const char* topic : {"video", "p2p", "webtorrent", "streaming"}) append_unique(t, {"t", topic});
    // Height alone decides, and the larger bound is tested first so that a video gets one of the
    // two topics: 2160 gives 4k, 1080 gives hd, 480 neither.
    if (d.VideoHeight >= 2160)
        append_unique(t, {"t", "4k"});
    else if (d.VideoHeight >= 720)
        append_unique(t, {"t", "hd"});
    if (auto st = sign(ev, private_key_); !st) return util::wrap("error signing NIP-71 event", st.error());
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
        // Counting and comparing under one lock lets exactly one caller see the full total, even
        // when two attempts end together.
        std::lock_guard lock(mu);
        ++(ok ? accepted : failed);
        cv.notify_all();
        return accepted + failed == relays;
    }
};

util::Status attempt(const std::string& url, const Event& ev) {
    const Deadline deadline = std::chrono::steady_clock::now() + Publisher::kRelayAttempt;
    auto relay = Relay::connect(url, deadline);
    if (!relay) return util::wrap("error connecting to relay", relay.error());
    // The wait for OK ends at whichever limit comes first. After a 2 second connect it ends at 12
    // seconds; after an 8 second connect the 15 second total cuts it to 7.
    const Deadline ok_by = std::min(deadline, std::chrono::steady_clock::now() + Publisher::kOKWait);
    auto st = (*relay)->publish(ev, ok_by);
    (*relay)->Close();
    if (!st) return util::wrap("error publishing event", st.error());
    return util::ok();
}

void finish(const std::shared_ptr<Publication>& pub, const std::string& url, const util::Status& st) {
    if (!st)
        logx::logf("Failed to publish to relay {}: {}", url, st.error().message());
    else
        logx::logf("Successfully published to relay {}", url);
    if (pub->record(st.ok())) {
        // record has released mu by now, so it can be locked again for reading the counts.
        std::lock_guard lock(pub->mu);
        logx::logf("Published to {}/{} relays successfully", pub->accepted, pub->relays);
    }
}

}  // namespace

util::Status Publisher::PublishEvent(Deadline answer_by, const Event& ev) const {
    // With no relays the wait below would end at once, since 0 failures equal 0 relays, and report
    // a failure with 0 errors.
    if (relays_.empty()) return util::Error("no relays configured");
    auto pub = std::make_shared<Publication>();
    // Set before the first job is submitted, because record compares against it from the pool's
    // threads.
    pub->relays = relays_.size();
    for (const auto& url : relays_) {
        // Captures copies, since PublishEvent can return, and the caller's event can be gone,
        // before the job runs.
        auto job = [pub, url, ev] { finish(pub, url, attempt(url, ev)); };
        // A refused job is still counted as a failure; otherwise the total would never reach
        // relays and the caller would wait until answer_by.
        if (!pool_->try_submit(std::move(job))) finish(pub, url, util::Error("publishing queue full"));
    }
    std::unique_lock lock(pub->mu);
    pub->cv.wait_until(lock, answer_by,
                       [&] { return pub->accepted > 0 || pub->accepted + pub->failed == pub->relays; });
    // Acceptance is checked first, so with three relays one OK outweighs two failures.
    if (pub->accepted > 0) return util::ok();
    if (pub->failed == pub->relays)
        return util::Error(fmt::format("failed to publish to any relay ({} errors)", pub->failed));
    return util::Error("timed out: no relay accepted the event yet");
}

util::Result<Event> Publisher::PublishTorrentAnnouncement(Deadline answer_by, const TorrentEventData& data) const {
    auto ev = CreateTorrentEvent(data);
    if (!ev) return util::wrap("error creating torrent event", ev.error());
    if (auto st = PublishEvent(answer_by, *ev); !st) return util::wrap("error publishing torrent event", st.error());
    return ev;
}

}  // namespace nostr
