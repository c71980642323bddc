// HLS media playlists whose segments are runs of whole storage chunks of the stored file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "streaming/media.h"
#include "util/result.h"

namespace streaming {

struct HLSConfig {
    double SegmentDuration = 6.0;  // seconds
    int64_t TargetSegmentSize = 2097152;
    std::string PlaylistType = "VOD";
    bool AllowCache = true;
    int Version = 3;
};

struct MediaSegment {
    int Index = 0;
    double Duration = 0;            // seconds
    int64_t Size = 0;               // bytes of the file held by the segment's chunks
    std::vector<int> ChunkIndexes;  // ascending, consecutive; may be empty
    std::string URI;                // "segment_<Index>.ts"
};

struct HLSPlaylist {
    HLSConfig Config;
    std::vector<MediaSegment> Segments;
    double TotalDuration = 0;
    double TargetDuration = 0;
    int MediaSequence = 0;
    bool EndList = true;

    // The M3U8 text; segment URIs are baseURL (one trailing "/" dropped) + "/" + URI.
    std::string GenerateM3U8Manifest(std::string_view base_url) const;
    // Copy of the first segment with exactly this URI; "segment not found: <uri>" otherwise.
    util::Result<MediaSegment> GetSegmentByURI(std::string_view uri) const;
};

// Segments of nominal equal duration over the file's chunks; "file is not a video: <hash>" when
// info.IsVideo is false.
util::Result<HLSPlaylist> GenerateHLSSegments(const FileInfo& info, const HLSConfig& config);

}  // namespace streaming
