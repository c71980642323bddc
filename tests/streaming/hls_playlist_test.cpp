// ffmpeg's HLS playlists read back and the gateway's own written out: what is accepted, what
// is refused (anything naming a file the segmenter did not write), and the served text.
#include <gtest/gtest.h>

#include "streaming/hls_playlist.h"

namespace {

// Three segments of 6, 6.006 and 3.5 seconds, 15.506 in all. The refusal cases below edit this
// text by searching for pieces of it, so a change here must keep those pieces.
const std::string kFfmpeg =
    "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
    "#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:6.000000,\nsegment_0.m4s\n#EXTINF:6.006000,\nsegment_1.m4s\n"
    "#EXTINF:3.500000,\nsegment_2.m4s\n#EXT-X-ENDLIST\n";

TEST(MediaPlaylist, ReadsWhatFfmpegWritesAndRefusesAnythingElse) {
    auto p = streaming::parse_media_playlist(kFfmpeg);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->init, "init.mp4");
    ASSERT_EQ(p->segments.size(), 3u);
    EXPECT_EQ(p->segments[1].name, "segment_1.m4s");
    EXPECT_DOUBLE_EQ(p->segments[1].duration, 6.006);
    EXPECT_NEAR(p->TotalDuration(), 15.506, 1e-9);
    // The longest segment, 6.006, gives 6: the target is rounded to the nearest second, not up.
    EXPECT_EQ(p->TargetDuration(), 6);

    auto crlf = kFfmpeg;
    // Each insert pushes the newline to at + 1, so the search resumes at at + 2. A step of one
    // would find the same newline again and never end.
    for (std::size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2) crlf.insert(at, "\r");
    EXPECT_TRUE(streaming::parse_media_playlist(crlf).ok()) << "line ends of CR LF";

    struct Case {
        const char* name;
        std::string from, to;  // kFfmpeg with from replaced by to
        const char* error;
    };
    // Each row makes a single edit to a playlist that is otherwise accepted, so the expected
    // message belongs to that edit. Segment names must match in full, which refuses paths, URLs
    // and a padded number alike. Durations must be positive, not too small and not over a day of
    // 86400 seconds, and need the comma after them.
    const Case cases[] = {
        {"no header", "#EXTM3U\n", "", "invalid playlist: no #EXTM3U header"},
        {"a relative path out", "segment_1.m4s", "../other/stream.mp4", "invalid playlist: unexpected segment name"},
        {"an absolute URL", "segment_1.m4s", "http://evil.test/x.m4s", "invalid playlist: unexpected segment name"},
        {"a file URL", "segment_1.m4s", "file:/etc/passwd", "invalid playlist: unexpected segment name"},
        {"a leading zero", "segment_1.m4s", "segment_01.m4s", "invalid playlist: unexpected segment name"},
        {"another init", "URI=\"init.mp4\"", "URI=\"../init.mp4\"", "invalid playlist: unexpected init section"},
        {"no init", "#EXT-X-MAP:URI=\"init.mp4\"\n", "", "invalid playlist: no init section"},
        {"no end", "#EXT-X-ENDLIST\n", "", "invalid playlist: no #EXT-X-ENDLIST"},
        {"text after the end", "#EXT-X-ENDLIST\n", "#EXT-X-ENDLIST\nsegment_3.m4s\n",
         "invalid playlist: text after #EXT-X-ENDLIST"},
        {"a URI without duration", "#EXTINF:6.006000,\n", "", "invalid playlist: URI without #EXTINF"},
        {"a duration without URI", "segment_2.m4s\n", "", "invalid playlist: #EXTINF without a URI"},
        {"a negative duration", "6.006000", "-6", "invalid playlist: bad duration"},
        {"a zero duration", "6.006000", "0", "invalid playlist: bad duration"},
        {"under a millisecond", "6.006000", "0.0000001", "invalid playlist: bad duration"},
        {"over a day", "6.006000", "86400.5", "invalid playlist: bad duration"},
        {"not a number", "6.006000", "nan", "invalid playlist: bad duration"},
        {"no comma", "#EXTINF:6.006000,", "#EXTINF:6.006000", "invalid playlist: bad duration"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = kFfmpeg;
        const auto at = text.find(c.from);
        // A row whose text no longer occurs in kFfmpeg stops here; replace would otherwise throw
        // on npos.
        ASSERT_NE(at, std::string::npos);
        text.replace(at, c.from.size(), c.to);
        auto r = streaming::parse_media_playlist(text);
        ASSERT_FALSE(r.ok());
        // The exact message is compared because a playlist refused for some other reason would
        // still pass the check above.
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(r.error().code(), util::Errc::invalid);
    }
    EXPECT_FALSE(streaming::parse_media_playlist("").ok());
    // Header, init section and end marker are all present, yet a playlist without segments is
    // refused too.
    EXPECT_FALSE(streaming::parse_media_playlist("#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXT-X-ENDLIST\n").ok())
        << "no segment";
}

TEST(MediaPlaylist, ServedTextIsRelativeAndExact) {
    const streaming::MediaPlaylist p{"init.mp4",
                                     {{6.006, "segment_0.m4s"}, {6.5, "segment_1.m4s"}, {1.25, "segment_2.m4s"}}};
    // The prefix goes in front of the init name as well as the segment names and brings its own
    // slash. The longest duration, 6.5, rounds to a target of 7, and durations print with six
    // decimals.
    EXPECT_EQ(streaming::render_media_playlist(p, "segment/"),
              "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:7\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
              "#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-MAP:URI=\"segment/init.mp4\"\n"
              "#EXTINF:6.006000,\nsegment/segment_0.m4s\n#EXTINF:6.500000,\nsegment/segment_1.m4s\n"
              "#EXTINF:1.250000,\nsegment/segment_2.m4s\n#EXT-X-ENDLIST\n");
    // Rounding 0.2 would give 0, so this pins the lower bound of one second.
    const streaming::MediaPlaylist tiny{"init.mp4", {{0.2, "segment_0.m4s"}}};
    EXPECT_EQ(tiny.TargetDuration(), 1);
}

// An empty type marks a name that is not served as part of the stream. The whole name has to
// match, so a further extension or a leading path is enough to lose the type.
TEST(MediaPlaylist, OnlyTheSegmentersOwnFilesHaveAType) {
    struct Case {
        const char* name;
        const char* type;
    };
    // Segment numbers are plain decimal: 0 is accepted, while no digits, a leading zero, a sign or
    // the ten digits of 9999999999 are not.
    const Case cases[] = {
        {"init.mp4", "video/mp4"},
        {"segment_0.m4s", "video/iso.segment"},
        {"segment_12.m4s", "video/iso.segment"},
        {"segment_.m4s", ""},
        {"segment_01.m4s", ""},
        {"segment_-1.m4s", ""},
        {"segment_1.ts", ""},
        {"segment_1.m4s.exe", ""},
        {"playlist.m3u8", ""},
        {"index.m3u8", ""},
        {"input", ""},
        {"segment_9999999999.m4s", ""},
        {"../init.mp4", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(streaming::segment_content_type(c.name), c.type) << c.name;
}

}  // namespace
