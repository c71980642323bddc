// The media playlists of real HLS: ffmpeg's HLS muxer writes one beside the fragmented-MP4
// segments it cuts, the gateway reads it back, checks it names only the files it wrote, and
// serves its own text with segment URIs relative to the playlist's URL (so no Host a client
// sent ever appears in a playlist that a shared cache could keep).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace streaming {

struct PlaylistSegment {
    double duration = 0;  // seconds, from #EXTINF
    std::string name;     // "segment_<n>.m4s"
};

struct MediaPlaylist {
    std::string init;  // the init section's name ("init.mp4")
    std::vector<PlaylistSegment> segments;

    double TotalDuration() const;
    // RFC 8216: every segment's duration rounded to the nearest integer is at most this.
    int TargetDuration() const;
};

// ffmpeg's VOD playlist. Errors "invalid playlist: %s" when a line is not understood, a
// duration is not a positive number, a URI is not one of the names SegmentContentType
// accepts, there is no init section or no segment, or #EXT-X-ENDLIST is missing.
util::Result<MediaPlaylist> parse_media_playlist(std::string_view text);

// The playlist as served: VOD, version 7, the init section and segments named prefix + name
// ("segment/" gives "segment/segment_0.m4s", relative to the playlist's own URL).
std::string render_media_playlist(const MediaPlaylist& playlist, std::string_view prefix);

// The Content-Type of a file the segmenter writes: "video/mp4" for "init.mp4",
// "video/iso.segment" for "segment_<n>.m4s" (n decimal, no sign or leading zero); "" for any
// other name, which is never served.
std::string segment_content_type(std::string_view name);

}  // namespace streaming
