// The HLS segmenter that runs ffmpeg: streams HLS can carry (see HLSSafe) are
// remuxed without re-encoding; others are encoded to H.264 and AAC when transcoding is on and
// refused otherwise. Segments are fragmented MP4 of about kSegmentSeconds each, cut by ffmpeg
// at key frames, so the playlist's durations are those of the media.
#pragma once

#include <chrono>
#include <memory>

#include "transcoding/hls_cache.h"
#include "util/result.h"

namespace transcoding {

inline constexpr int kSegmentSeconds = 6;
// Past these, ffmpeg is killed and the job fails "timed out".
inline constexpr std::chrono::seconds kRemuxDeadline{30 * 60};
inline constexpr std::chrono::seconds kEncodeDeadline{4 * 3600};

// Error "ffmpeg not found in PATH: <cause>" when ffmpeg or ffprobe is missing.
util::Result<std::unique_ptr<HLSSegmenter>> new_f_fmpeg_segmenter(bool transcode);

}  // namespace transcoding
