// Bencode decoding: accepted input is canonical, so it encodes back to the same bytes.
#include "fuzz_support.h"
#include "torrent/bencode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text(data, size);
    auto v = torrent::Decode(input);
    if (!v) {
        FUZZ_CHECK(v.error().message().rfind("bencode: ", 0) == 0);
        return 0;
    }
    FUZZ_CHECK(torrent::Encode(*v) == input);
    return 0;
}
