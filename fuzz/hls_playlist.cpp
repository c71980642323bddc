// The HLS playlists ffmpeg writes, read back before they are served: whatever is accepted
// names only the gateway's own segment files and survives being written out and read again.
#include "streaming/hls_playlist.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    auto p = streaming::parse_media_playlist(fuzz::text(data, size));
    if (!p) return 0;
    FUZZ_CHECK(!p->segments.empty());
    FUZZ_CHECK(streaming::segment_content_type(p->init) == "video/mp4");
    for (const auto& s : p->segments) {
        FUZZ_CHECK(streaming::segment_content_type(s.name) == "video/iso.segment");
        FUZZ_CHECK(s.duration > 0);
    }
    FUZZ_CHECK(p->TargetDuration() >= 1);
    auto again = streaming::parse_media_playlist(streaming::render_media_playlist(*p, ""));
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again->segments.size() == p->segments.size());
    for (std::size_t i = 0; i < p->segments.size(); ++i) FUZZ_CHECK(again->segments[i].name == p->segments[i].name);
    return 0;
}
