// Stored content's type as uploaders declare it and as its first bytes show: whatever comes in,
// the answer's Content-Type is clean, and any type that is not plainly passive downloads.
#include "fuzz_support.h"
#include "http/content_headers.h"
#include "streaming/media.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto text = fuzz::text(data, size);
    const std::string sniffed = streaming::sniff_media_type(text);
    FUZZ_CHECK(sniffed.empty() || !http::is_active_content_type(sniffed));

    const auto clean = http::clean_content_type(text);
    if (clean) {
        FUZZ_CHECK(*clean == text);
        FUZZ_CHECK(clean->find_first_of("\r\n,") == std::string::npos);
    }
    http::Headers h;
    http::set_stored_content_headers(h, text, "name\"\r\n.txt", "inline");
    const std::string type = h.get("Content-Type");
    FUZZ_CHECK(http::clean_content_type(type).has_value());
    FUZZ_CHECK(h.get("X-Content-Type-Options") == "nosniff");
    FUZZ_CHECK(h.get("Content-Security-Policy") == http::kStoredContentPolicy);
    const std::string disposition = h.get("Content-Disposition");
    FUZZ_CHECK(disposition.find_first_of("\r\n") == std::string::npos);
    if (http::is_active_content_type(type)) FUZZ_CHECK(disposition.starts_with("attachment"));
    (void)http::etag_list_matches(text, "\"abc\"");
    return 0;
}
