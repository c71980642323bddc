/*
 * Checks how a stored video's duration and chunks are divided into HLS segments, and how the
 * resulting playlist is written as text and searched by URI. The tests describe a file with
 * video(), pass it with a configuration to GenerateHLSSegments, and look at the playlist that
 * comes back. Time and bytes are split separately: segments share the duration equally, while
 * chunks are dealt out whole and in order. The manifest and lookup tests start from a generated
 * playlist, so a change to the segment count shows up in them too.
 */
#include "streaming/hls.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace {

using streaming::FileInfo;
using streaming::HLSConfig;

constexpr int64_t kMiB = 1048576;

// Size is passed apart from chunks and chunkSize so that a test can make the last chunk short.
// chunkSize is narrowed to int and has to fit one.
FileInfo video(double duration, int chunks, int64_t chunkSize, int64_t size) {
    FileInfo f;
    f.Name = "clip.ts";
    f.Size = size;
    f.ChunkCount = chunks;
    f.ChunkSize = static_cast<int>(chunkSize);
    f.Duration = duration;
    f.IsVideo = true;
    f.MimeType = "video/mp2t";
    return f;
}

// Half-open: range(6, 8) is {6, 7}. to must not be below from, since the difference is cast to an
// unsigned size.
std::vector<int> range(int from, int to) {
    std::vector<int> v(static_cast<size_t>(to - from));
    std::iota(v.begin(), v.end(), from);
    return v;
}

// The count is the whole number of 6 second spans plus one, and at least one: 419.4304 / 6 is
// 69.9, giving 70, and an exact 30.0 gives 6 rather than 5. A duration of zero or less still
// yields one segment.
TEST(GenerateHLSSegments, SegmentCountAndTiming) {
    const struct {
        double duration;
        size_t segments;
    } cases[] = {{419.4304, 70}, {30.0, 6}, {10.0, 2}, {5.99, 1}, {0.0, 1}, {-20.0, 1}};
    for (const auto& tc : cases) {
        auto pl = streaming::GenerateHLSSegments(video(tc.duration, 4, kMiB, 4 * kMiB), HLSConfig{});
        ASSERT_TRUE(pl.ok()) << tc.duration;
        ASSERT_EQ(pl->Segments.size(), tc.segments) << tc.duration;
        // The duration is spread evenly over the segments instead of leaving a short last one:
        // 10.0 seconds become two of 5. The negative duration passes through unchanged.
        const double each = tc.duration / static_cast<double>(tc.segments);
        EXPECT_DOUBLE_EQ(pl->TargetDuration, each);
        EXPECT_DOUBLE_EQ(pl->TotalDuration, tc.duration);
        EXPECT_EQ(pl->MediaSequence, 0);
        EXPECT_TRUE(pl->EndList);
        for (size_t i = 0; i < pl->Segments.size(); ++i) {
            EXPECT_EQ(pl->Segments[i].Index, static_cast<int>(i));
            EXPECT_DOUBLE_EQ(pl->Segments[i].Duration, each);
            EXPECT_EQ(pl->Segments[i].URI, "segment_" + std::to_string(i) + ".ts");
        }
    }
}

TEST(GenerateHLSSegments, FewerChunksThanSegmentsLeavesEmptyTail) {
    auto pl = streaming::GenerateHLSSegments(video(419.4304, 5, 2 * kMiB, 10 * kMiB), HLSConfig{});
    ASSERT_TRUE(pl.ok());
    ASSERT_EQ(pl->Segments.size(), 70u);
    // 5 chunks over 70 segments would round down to none each, so one chunk per segment is the
    // minimum, and the first five segments use them up.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(pl->Segments[static_cast<size_t>(i)].ChunkIndexes, std::vector<int>{i});
        EXPECT_EQ(pl->Segments[static_cast<size_t>(i)].Size, 2 * kMiB);
    }
    // The segments past the last chunk stay in the playlist, with no chunks and size 0.
    for (size_t i = 5; i < 70; ++i) {
        EXPECT_TRUE(pl->Segments[i].ChunkIndexes.empty()) << i;
        EXPECT_EQ(pl->Segments[i].Size, 0) << i;
    }
}

TEST(GenerateHLSSegments, MoreChunksThanSegmentsLastTakesRemainder) {
    const int64_t size = 199 * kMiB + 1024;
    auto pl = streaming::GenerateHLSSegments(video(419.4304, 200, kMiB, size), HLSConfig{});
    ASSERT_TRUE(pl.ok());
    ASSERT_EQ(pl->Segments.size(), 70u);
    // 200 / 70 rounds down to 2 chunks per segment, so the first 69 segments take chunks 0 to 137.
    for (int i = 0; i < 69; ++i) {
        EXPECT_EQ(pl->Segments[static_cast<size_t>(i)].ChunkIndexes, range(2 * i, 2 * i + 2)) << i;
        EXPECT_EQ(pl->Segments[static_cast<size_t>(i)].Size, 2 * kMiB) << i;
    }
    EXPECT_EQ(pl->Segments[69].ChunkIndexes, range(138, 200));
    EXPECT_EQ(pl->Segments[69].ChunkIndexes.size(), 62u);
    // Of the 62 chunks left, 61 are full and the last holds 1024 bytes, as the file size is 199
    // MiB and 1 KiB.
    EXPECT_EQ(pl->Segments[69].Size, 61 * kMiB + 1024);

    // The sizes must add up to the file size: no chunk is dropped or counted twice.
    int64_t total = 0;
    for (const auto& s : pl->Segments) total += s.Size;
    EXPECT_EQ(total, size);
}

TEST(GenerateHLSSegments, ShortFinalChunkCountsItsBytes) {
    // 10 chunks of 2 MiB whose last holds 1 KiB; 5.99 s gives a single segment holding all.
    auto pl = streaming::GenerateHLSSegments(video(5.99, 10, 2 * kMiB, 9 * 2 * kMiB + 1024), HLSConfig{});
    ASSERT_TRUE(pl.ok());
    ASSERT_EQ(pl->Segments.size(), 1u);
    EXPECT_EQ(pl->Segments[0].ChunkIndexes, range(0, 10));
    EXPECT_EQ(pl->Segments[0].Size, 9 * 2 * kMiB + 1024);

    // With 2 segments of 5 chunks, the second one holds the short chunk.
    pl = streaming::GenerateHLSSegments(video(10.0, 10, 2 * kMiB, 9 * 2 * kMiB + 1024), HLSConfig{});
    ASSERT_TRUE(pl.ok());
    ASSERT_EQ(pl->Segments.size(), 2u);
    EXPECT_EQ(pl->Segments[0].Size, 5 * 2 * kMiB);
    EXPECT_EQ(pl->Segments[1].Size, 4 * 2 * kMiB + 1024);
}

TEST(GenerateHLSSegments, Errors) {
    FileInfo not_video = video(10, 1, 100, 100);
    not_video.IsVideo = false;
    not_video.Name = "notes.txt";
    auto pl = streaming::GenerateHLSSegments(not_video, HLSConfig{});
    ASSERT_FALSE(pl.ok());
    EXPECT_EQ(pl.error().message(), "file is not a video: notes.txt");

    HLSConfig zero;
    zero.SegmentDuration = 0;
    EXPECT_FALSE(streaming::GenerateHLSSegments(video(10, 1, 100, 100), zero).ok());
    // A duration this large would need more segments than any integer type can count, so it is an
    // error and not a playlist.
    EXPECT_FALSE(streaming::GenerateHLSSegments(video(1e300, 1, 100, 100), HLSConfig{}).ok());
}

// The target is the whole seconds of the segment duration plus one, so 5.000 gives 6.
TEST(GenerateM3U8Manifest, ExactText) {
    auto pl = streaming::GenerateHLSSegments(video(10.0, 2, kMiB, 2 * kMiB), HLSConfig{});
    ASSERT_TRUE(pl.ok());
    const std::string want =
        "#EXTM3U\n"
        "#EXT-X-VERSION:3\n"
        "#EXT-X-TARGETDURATION:6\n"
        "#EXT-X-MEDIA-SEQUENCE:0\n"
        "#EXT-X-PLAYLIST-TYPE:VOD\n"
        "#EXTINF:5.000,\n"
        "http://localhost:9876/api/stream/abc/segment_0.ts\n"
        "#EXTINF:5.000,\n"
        "http://localhost:9876/api/stream/abc/segment_1.ts\n"
        "#EXT-X-ENDLIST\n";
    EXPECT_EQ(pl->GenerateM3U8Manifest("http://localhost:9876/api/stream/abc"), want);
    // A trailing slash on the base URL does not become a double slash.
    EXPECT_EQ(pl->GenerateM3U8Manifest("http://localhost:9876/api/stream/abc/"), want);
}

TEST(GenerateM3U8Manifest, NoCacheAndTargetRounding) {
    HLSConfig cfg;
    cfg.AllowCache = false;
    cfg.Version = 4;
    cfg.PlaylistType = "EVENT";
    // 12.0 s at 6 s gives 3 segments of exactly 4 s: target 5.
    auto pl = streaming::GenerateHLSSegments(video(12.0, 3, 10, 25), cfg);
    ASSERT_TRUE(pl.ok());
    // With EndList off, the closing #EXT-X-ENDLIST line is left out of the text.
    pl->EndList = false;
    const std::string want =
        "#EXTM3U\n"
        "#EXT-X-VERSION:4\n"
        "#EXT-X-TARGETDURATION:5\n"
        "#EXT-X-MEDIA-SEQUENCE:0\n"
        "#EXT-X-PLAYLIST-TYPE:EVENT\n"
        "#EXT-X-ALLOW-CACHE:NO\n"
        "#EXTINF:4.000,\n"
        "/segment_0.ts\n"
        "#EXTINF:4.000,\n"
        "/segment_1.ts\n"
        "#EXTINF:4.000,\n"
        "/segment_2.ts\n";
    // An empty base still gets the joining slash, so the URIs start at the root.
    EXPECT_EQ(pl->GenerateM3U8Manifest(""), want);

    // Durations that do not divide evenly print with three decimals.
    pl = streaming::GenerateHLSSegments(video(419.4304, 1, 10, 10), HLSConfig{});
    ASSERT_TRUE(pl.ok());
    const std::string text = pl->GenerateM3U8Manifest("b");
    EXPECT_NE(text.find("#EXT-X-TARGETDURATION:6\n"), std::string::npos);
    // 419.4304 / 70 is 5.99186, printed as 5.992. The file has one chunk, so segment 69 is empty
    // but is listed all the same.
    EXPECT_NE(text.find("#EXTINF:5.992,\nb/segment_69.ts\n#EXT-X-ENDLIST\n"), std::string::npos);
}

TEST(GetSegmentByURI, FindsExactMatchOnly) {
    auto pl = streaming::GenerateHLSSegments(video(30.0, 12, 10, 120), HLSConfig{});
    ASSERT_TRUE(pl.ok());
    auto seg = pl->GetSegmentByURI("segment_3.ts");
    ASSERT_TRUE(seg.ok());
    EXPECT_EQ(seg->Index, 3);
    // 30.0 seconds give 6 segments and 12 chunks give 2 to each, so segment 3 holds chunks 6 and
    // 7.
    EXPECT_EQ(seg->ChunkIndexes, range(6, 8));

    // The misses are a difference in case, the index just past the last segment (5), a name
    // without its extension, and the empty string.
    for (const char* uri : {"SEGMENT_3.ts", "segment_6.ts", "segment_3", ""}) {
        auto miss = pl->GetSegmentByURI(uri);
        ASSERT_FALSE(miss.ok()) << uri;
        EXPECT_EQ(miss.error().message(), std::string("segment not found: ") + uri);
    }
}

}  // namespace
