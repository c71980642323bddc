// The answer to Range, If-Range and If-None-Match for content of a given size (from the first
// eight bytes; never negative). The rest is the method selector byte, then the three header
// values separated by line feeds.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "streaming/range.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 9) return 0;
    int64_t file_size = 0;
    std::memcpy(&file_size, data, 8);
    file_size &= INT64_MAX;
    const char* method = (data[8] & 1) ? "HEAD" : "GET";
    std::string_view rest = fuzz::text(data + 9, size - 9);
    std::string_view parts[3];
    for (auto& p : parts) {
        const auto nl = rest.find('\n');
        p = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    const std::string etag = "\"0123abcd\"";
    auto d = streaming::decide_range({method, parts[0], parts[1], parts[2]}, file_size, etag);
    switch (d.Status) {
        case 200:
            FUZZ_CHECK(d.Start == 0 && d.Length == file_size && d.content_range.empty());
            break;
        case 206:
            FUZZ_CHECK(std::string_view(method) == "GET");
            FUZZ_CHECK(d.Start >= 0 && d.Length > 0 && d.Start <= file_size - d.Length);
            FUZZ_CHECK(d.content_range == "bytes " + std::to_string(d.Start) + "-" +
                                              std::to_string(d.Start + d.Length - 1) + "/" + std::to_string(file_size));
            break;
        case 304:
            FUZZ_CHECK(!parts[2].empty());
            break;
        case 416:
            FUZZ_CHECK(!d.Error.empty() && d.content_range == "bytes */" + std::to_string(file_size));
            break;
        default:
            FUZZ_CHECK(false);
    }
    return 0;
}
