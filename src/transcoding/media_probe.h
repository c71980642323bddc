// What ffprobe says about an upload, read from its JSON, and the rules that follow from it:
// which demuxer ffmpeg is held to and whether the streams can go into HLS unchanged.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace transcoding {

// The only demuxers ffmpeg and ffprobe may open an upload with: video containers that read
// nothing but their own bytes. Playlists (hls), concat lists and image sequences, which open
// the files they name, are not among them.
inline constexpr std::string_view kInputFormats = "mov,matroska,avi,flv,mpegts,asf";

struct MediaProbe {
    std::string demuxer;  // one name of kInputFormats, forced on ffmpeg with -f
    std::string video;    // codec of the first video stream
    std::string audio;    // codec of the first audio stream; "" when there is none
    double duration = 0;  // seconds; 0 when ffprobe could not tell
};

// ffprobe's "-print_format json -show_format -show_streams" output. Errors: "invalid probe
// output" (not that JSON), "unsupported container: %s" (a format outside kInputFormats), "no
// video stream".
util::Result<MediaProbe> parse_probe(std::string_view json);

// H.264 or HEVC video with AAC, MP3 or AC-3 audio (or none): HLS carries it as it is.
bool hls_safe(const MediaProbe& probe);

}  // namespace transcoding
