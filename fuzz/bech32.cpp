// NIP-19 bech32: a decoded string encodes back to itself in lower case, and key decoding
// agrees with the generic decoder.
#include <string>

#include "crypto/hash.h"
#include "fuzz_support.h"
#include "nostr/bech32.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text(data, size);
    auto d = nostr::bech32_decode(input);
    if (d) {
        std::string lower(input);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        FUZZ_CHECK(nostr::bech32_encode(d->hrp, d->data) == lower);
    }
    for (auto decode : {&nostr::decode_npub, &nostr::decode_nsec}) {
        auto key = decode(input);
        if (!key) continue;
        FUZZ_CHECK(d && d->data.size() == 32);
        FUZZ_CHECK(*key == crypto::to_hex(d->data));
    }
    if (auto npub = nostr::decode_npub(input)) {
        auto again = nostr::encode_npub(*npub);
        FUZZ_CHECK(again);
        auto key = nostr::decode_npub(*again);
        FUZZ_CHECK(key && *key == *npub);
    }
    return 0;
}
