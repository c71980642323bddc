// Bencode decoding: accepted input is canonical, so it encodes back to the same bytes.
#include "torrent/bencode.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text(data, size);
    auto v = torrent::decode(input);
    if (!v) {
        FUZZ_CHECK(v.error().message().rfind("bencode: ", 0) == 0);
        return 0;
    }
    FUZZ_CHECK(torrent::encode(*v) == input);
    return 0;
}
