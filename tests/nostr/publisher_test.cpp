/*
 * Checks how a publisher is set up and which tags it puts on torrent and video events. Most tests
 * fill in a TorrentEventData, have a publisher build a signed event from it and compare the tags,
 * either as a whole ordered list or through the small helpers below. Building an event needs no
 * connection, and the one publish attempt is refused for want of relays, so no relay has to be
 * running.
 */
#include <gtest/gtest.h>

#include "nostr/publisher.h"

namespace {

using nostr::Tag;
using nostr::Tags;
using nostr::TorrentEventData;

// The empty key asks for a fresh identity, and the non-empty relay list keeps the defaults from
// being filled in. The unique_ptr has to be moved out of the result because it cannot be copied.
std::unique_ptr<nostr::Publisher> publisher() {
    auto p = nostr::NewPublisher("", {"ws://127.0.0.1:1"});
    EXPECT_TRUE(p);
    return std::move(*p);
}

// Compares whole tags, so a tag with extra elements does not match: {"video", "640x480"} is not
// found in a list that holds {"video", "640x480", "30"}.
bool has_tag(const Tags& tags, const Tag& want) {
    for (const auto& t : tags)
        if (t == want) return true;
    return false;
}

int count_named(const Tags& tags, const std::string& name) {
    int n = 0;
    // The comparison adds 0 or 1. Empty tags are legal, so the size is checked before the name is
    // read.
    for (const auto& t : tags) n += !t.empty() && t[0] == name;
    return n;
}

// Keeps the order of the "t" and "tcat" tags, so callers can compare the topics exactly, extras
// and omissions included.
Tags topics(const Tags& tags) {
    Tags out;
    for (const auto& t : tags)
        if (!t.empty() && (t[0] == "t" || t[0] == "tcat")) out.push_back(t);
    return out;
}

TEST(NewPublisher, KeysAndRelays) {
    // The cases fail one step further each time: "zz" is not hex, "abcd" is hex but only two
    // bytes, and the last has the right size but yields no public key.
    struct Case {
        const char* key;
        const char* error;
    } cases[] = {
        {"zz", "invalid private key hex: "},
        {"abcd", "private key must be 32 bytes"},
        {"0000000000000000000000000000000000000000000000000000000000000000", "error deriving public key: "},
    };
    for (const auto& c : cases) {
        auto p = nostr::NewPublisher(c.key, {});
        ASSERT_FALSE(p) << c.key;
        // Only the start is compared, because two of the messages go on with the cause reported
        // from below.
        EXPECT_TRUE(p.error().message().starts_with(c.error)) << p.error().message();
    }
    // NIP-01's test key pair: secret 1 has the generator's x coordinate as its public key.
    auto p = nostr::NewPublisher("0000000000000000000000000000000000000000000000000000000000000001", {});
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->public_key(), "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    // An empty relay list is replaced by the defaults.
    EXPECT_EQ((*p)->relays(), nostr::default_relays());
    EXPECT_NE(publisher()->public_key(), publisher()->public_key());  // empty key: fresh identity
}

TEST(TorrentEvent, FullRecordTagsInOrder) {
    TorrentEventData d{.Title = "Film",
                       .InfoHash = "ih",
                       .FileName = "f.mp4",
                       .FileSize = 42,
                       .MagnetLink = "magnet:?xt=1",
                       .WebSeedURL = "https://g/ws",
                       .BlossomHash = "bh",
                       .Description = "desc",
                       .HLSPlaylistURL = "https://g/hls",
                       .StreamURL = "https://g/s",
                       .Duration = 90,
                       .VideoWidth = 1920,
                       .VideoHeight = 1080,
                       .FrameRate = "30",
                       .VideoCodec = "h264",
                       .MimeType = "video/mp4"};
    auto ev = publisher()->CreateTorrentEvent(d);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->kind, 2003);
    EXPECT_EQ(ev->content, "desc");
    EXPECT_TRUE(nostr::check_signature(*ev));
    // The list is compared whole, so order counts and an extra tag fails the test. The order is
    // not that of the struct: webseed comes before magnet, and stream before hls. The description
    // becomes the content and gets no tag.
    Tags want = {{"title", "Film"},          {"x", "ih"},
                 {"file", "f.mp4", "42"},    {"webseed", "https://g/ws"},
                 {"magnet", "magnet:?xt=1"}, {"blossom", "bh"},
                 {"stream", "https://g/s"},  {"hls", "https://g/hls"},
                 {"duration", "90"},         {"video", "1920x1080", "30", "h264"},
                 {"m", "video/mp4"},         {"t", "torrent"},
                 {"t", "blossom"},           {"t", "video"},
                 {"t", "streaming"},         {"tcat", "video,streaming"}};
    EXPECT_EQ(ev->tags, want);
}

TEST(TorrentEvent, ConditionalTags) {
    struct Case {
        const char* name;
        TorrentEventData data;
        Tags want_topics;
        std::vector<Tag> present;
        std::vector<std::string> absent_names;
    } cases[] = {
        {"file size 0 drops file", {.FileName = "a.bin"}, {{"t", "torrent"}, {"t", "blossom"}}, {}, {"file"}},
        {"codec without frame rate",
         {.VideoWidth = 640, .VideoHeight = 480, .VideoCodec = "vp9"},
         {{"t", "torrent"}, {"t", "blossom"}},
         {{"video", "640x480"}},
         {}},
        {"video without stream urls",
         {.MimeType = "video/mp4"},
         {{"t", "torrent"}, {"t", "blossom"}, {"t", "video"}, {"tcat", "video,streaming"}},
         {},
         {}},
        {"image", {.MimeType = "image/png"}, {{"t", "torrent"}, {"t", "blossom"}}, {{"m", "image/png"}}, {}},
        {"audio",
         {.MimeType = "audio/ogg"},
         {{"t", "torrent"}, {"t", "blossom"}, {"t", "audio"}, {"tcat", "audio"}},
         {},
         {}},
        {"height 0 drops video", {.VideoWidth = 640}, {{"t", "torrent"}, {"t", "blossom"}}, {}, {"video"}},
    };
    auto p = publisher();
    for (const auto& c : cases) {
        auto ev = p->CreateTorrentEvent(c.data);
        ASSERT_TRUE(ev) << c.name;
        EXPECT_EQ(topics(ev->tags), c.want_topics) << c.name;
        for (const auto& t : c.present) EXPECT_TRUE(has_tag(ev->tags, t)) << c.name << " " << t[0];
        for (const auto& n : c.absent_names) EXPECT_EQ(count_named(ev->tags, n), 0) << c.name << " " << n;
    }
}

TEST(VideoEvent, KindAndResolution) {
    // Kind 22 is for clips taller than wide; 0x0 shows that equal sides stay at 21. Heights 719
    // and 720 sit on either side of the "hd" limit.
    struct Case {
        int w, h, kind;
        const char* resolution;  // "" for none
    } cases[] = {
        {1080, 1920, 22, "hd"}, {3840, 2160, 21, "4k"}, {1280, 719, 21, ""}, {0, 0, 21, ""}, {1280, 720, 21, "hd"},
    };
    auto p = publisher();
    for (const auto& c : cases) {
        auto ev = p->CreateNIP71VideoEvent({.VideoWidth = c.w, .VideoHeight = c.h});
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->kind, c.kind) << c.w << "x" << c.h;
        // Both topics are checked for every size, so a 4k clip must not carry "hd" as well. The
        // conversion to std::string makes this a comparison of text, not of pointers.
        EXPECT_EQ(has_tag(ev->tags, {"t", "hd"}), std::string(c.resolution) == "hd") << c.w << "x" << c.h;
        EXPECT_EQ(has_tag(ev->tags, {"t", "4k"}), std::string(c.resolution) == "4k") << c.w << "x" << c.h;
    }
}

TEST(VideoEvent, ImetaAndOrder) {
    auto p = publisher();
    TorrentEventData both{.Title = "T",
                          .InfoHash = "ih",
                          .FileSize = 7,
                          .MagnetLink = "mag",
                          .WebSeedURL = "ws",
                          .BlossomHash = "bh",
                          .Description = "d",
                          .HLSPlaylistURL = "hls",
                          .StreamURL = "st",
                          .Duration = 5,
                          .VideoWidth = 1920,
                          .VideoHeight = 1080,
                          .MimeType = "video/mp4"};
    auto ev = p->CreateNIP71VideoEvent(both);
    ASSERT_TRUE(ev);
    EXPECT_TRUE(nostr::check_signature(*ev));
    EXPECT_EQ(ev->content, "d");
    const auto& tr = nostr::web_torrent_trackers();
    // With both addresses given, imeta takes the HLS playlist and its own MIME type, and leaves
    // out the size although FileSize is 7. published_at is read back from the event because the
    // clock sets it. The list names three trackers, so a change to their number must be matched
    // here.
    Tags want = {{"title", "T"},
                 {"published_at", std::to_string(ev->created_at)},
                 {"alt", "d"},
                 {"duration", "5"},
                 {"imeta", "dim 1920x1080", "url hls", "m application/x-mpegURL"},
                 {"magnet", "mag"},
                 {"webtorrent", "mag"},
                 {"streaming_method", "webtorrent"},
                 {"piece_order", "sequential"},
                 {"ws_tracker", tr[0]},
                 {"ws_tracker", tr[1]},
                 {"ws_tracker", tr[2]},
                 {"webseed", "ws"},
                 {"i", "ih"},
                 {"blossom", "bh"},
                 {"t", "video"},
                 {"t", "p2p"},
                 {"t", "webtorrent"},
                 {"t", "streaming"},
                 {"t", "hd"}};
    EXPECT_EQ(ev->tags, want);

    // Without a playlist, imeta falls back to the stream address, the given MIME type and the file
    // size. Unknown dimensions are written as 0x0 rather than dropped, unlike the video tag of a
    // torrent event.
    TorrentEventData stream_only{.FileSize = 7, .StreamURL = "st", .MimeType = "video/webm"};
    ev = p->CreateNIP71VideoEvent(stream_only);
    ASSERT_TRUE(ev);
    EXPECT_TRUE(has_tag(ev->tags, {"imeta", "dim 0x0", "url st", "m video/webm", "size 7"}));
    EXPECT_EQ(count_named(ev->tags, "imeta"), 1);
    EXPECT_EQ(count_named(ev->tags, "magnet"), 0);
}

TEST(PublishEvent, NoRelays) {
    // Built through the constructor because NewPublisher would replace the empty relay list with
    // the defaults. The deadline is already due, yet the error names the missing relays, not a
    // timeout.
    nostr::Publisher p("01", "02", {});
    auto st = p.PublishEvent(std::chrono::steady_clock::now(), {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "no relays configured");
}

}  // namespace
