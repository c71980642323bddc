// ffprobe's JSON about an upload (its tags are the uploader's text): whatever is accepted
// names a demuxer of the allowed list and a video codec.
#include "transcoding/media_probe.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    auto p = transcoding::parse_probe(fuzz::text(data, size));
    if (!p) return 0;
    FUZZ_CHECK(!p->demuxer.empty() && p->demuxer.find(',') == std::string::npos);
    FUZZ_CHECK(std::string_view(transcoding::kInputFormats).find(p->demuxer) != std::string_view::npos);
    FUZZ_CHECK(!p->video.empty());
    FUZZ_CHECK(p->duration >= 0);
    return 0;
}
