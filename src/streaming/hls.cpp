// HLS playlists over storage chunks.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "streaming/hls.h"

namespace streaming {

// The count is the truncated ratio plus one, and the duration is then spread evenly. For 20 s at 6
// s per segment, 3.33 gives 4 segments of 5 s; with 10 chunks, the first three take 2 each and the
// last takes 4. An exact multiple also gets the extra one: 12 s gives 3 segments of 4 s.
util::Result<HLSPlaylist> GenerateHLSSegments(const FileInfo& info, const HLSConfig& config) {
    if (!info.IsVideo) return util::Error("file is not a video: " + info.Name);
    // Guards the segment count conversion below; the upload pipeline never hits these.
    if (!(config.SegmentDuration > 0) || !std::isfinite(info.Duration)) return util::Error("invalid segment duration");
    const double ratio = info.Duration / config.SegmentDuration;
    if (ratio >= static_cast<double>(std::numeric_limits<int>::max() - 1))
        return util::Error("invalid segment duration");

    // A negative duration truncates to a count of 0 or less, which becomes one segment.
    const int total_segments = ratio < 0 ? 1 : static_cast<int>(ratio) + 1;
    const double segment_duration = info.Duration / total_segments;
    int chunks_per_segment = info.ChunkCount / total_segments;
    // With fewer chunks than segments, the later segments stay empty: 3 chunks over 5 segments
    // leave the last two without any.
    if (chunks_per_segment <= 0) chunks_per_segment = 1;

    HLSPlaylist playlist;
    playlist.Config = config;
    playlist.TargetDuration = segment_duration;
    playlist.TotalDuration = info.Duration;
    playlist.MediaSequence = 0;
    playlist.EndList = true;
    playlist.Segments.reserve(static_cast<size_t>(total_segments));

    const int64_t chunkSize = info.ChunkSize;
    // The final chunk holds what the full ones leave: 2500 bytes in 3 chunks of 1000 give 500.
    const int64_t last_chunk_bytes = info.Size - int64_t{info.ChunkCount - 1} * chunkSize;
    for (int i = 0; i < total_segments; ++i) {
        MediaSegment seg;
        seg.Index = i;
        seg.Duration = segment_duration;
        seg.URI = "segment_" + std::to_string(i) + ".ts";
        const int64_t first = int64_t{i} * chunks_per_segment;
        // The last segment runs to the end of the file, so chunks left over by the integer
        // division are not lost.
        const int64_t end = i == total_segments - 1
                                ? info.ChunkCount
                                : std::min<int64_t>(int64_t{i + 1} * chunks_per_segment, info.ChunkCount);
        for (int64_t c = first; c < end; ++c) {
            seg.ChunkIndexes.push_back(static_cast<int>(c));
            seg.Size += c == info.ChunkCount - 1 ? last_chunk_bytes : chunkSize;
        }
        playlist.Segments.push_back(std::move(seg));
    }
    return playlist;
}

std::string HLSPlaylist::GenerateM3U8Manifest(std::string_view base_url) const {
    if (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    std::string out = "#EXTM3U\n";
    out += "#EXT-X-VERSION:" + std::to_string(Config.Version) + "\n";
    // The tag takes a whole number that must not be below a segment's length, so 5.9 becomes 6,
    // and 5.0 becomes 6 as well.
    out += "#EXT-X-TARGETDURATION:" + std::to_string(static_cast<int64_t>(TargetDuration) + 1) + "\n";
    out += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(MediaSequence) + "\n";
    out += "#EXT-X-PLAYLIST-TYPE:" + Config.PlaylistType + "\n";
    if (!Config.AllowCache) out += "#EXT-X-ALLOW-CACHE:NO\n";
    for (const auto& seg : Segments) {
        char extinf[64];
        std::snprintf(extinf, sizeof extinf, "#EXTINF:%.3f,\n", seg.Duration);
        out += extinf;
        out += base_url;
        // The slash is added even for an empty base, giving "/segment_0.ts".
        out += '/';
        out += seg.URI;
        out += '\n';
    }
    if (EndList) out += "#EXT-X-ENDLIST\n";
    return out;
}

// Compares with the bare segment name, so a URI that still carries the manifest's base does not
// match.
util::Result<MediaSegment> HLSPlaylist::GetSegmentByURI(std::string_view uri) const {
    for (const auto& seg : Segments)
        if (seg.URI == uri) return seg;
    return util::Error("segment not found: " + std::string(uri));
}

}  // namespace streaming
