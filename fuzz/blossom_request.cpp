// The Blossom port's readers of client text: Authorization headers (decoded and checked at a
// time taken from the input's first eight bytes), blob paths and sizes.
#include <cstring>

#include "blossom/auth.h"
#include "blossom/parse.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    int64_t now = 0;
    std::memcpy(&now, data, 8);
    const std::string_view text = fuzz::text(data + 8, size - 8);

    if (auto ev = blossom::parse_authorization(text)) {
        if (blossom::check_authorization(*ev, "upload", now)) {
            FUZZ_CHECK(ev->kind == blossom::kAuthEventKind);
            FUZZ_CHECK(ev->created_at <= now + blossom::kAuthClockSkew);
        }
        (void)blossom::has_blob_tag(*ev, text.substr(0, 64));
    } else {
        FUZZ_CHECK(!ev.error().message().empty());
    }

    if (auto hash = blossom::hash_from_path(text)) {
        FUZZ_CHECK(hash->size() == 64);
        FUZZ_CHECK(hash->find('/') == std::string::npos && hash->find('.') == std::string::npos);
        FUZZ_CHECK(text.substr(64).find('/') == std::string_view::npos);
    }

    if (auto n = blossom::parseSize(text)) FUZZ_CHECK(*n >= 0);
    return 0;
}
