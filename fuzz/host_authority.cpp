// Host and X-Forwarded-Host values: whatever is accepted must be safe to write after "http://"
// in a link, and accepting must be stable. Origin and Referer values: an accepted origin is one
// spelling that reads back as itself.
#include "fuzz_support.h"
#include "http/host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    auto text = fuzz::text(data, size);
    auto host = http::parse_host_authority(text);
    (void)http::parse_scheme(text);
    if (auto origin = http::parse_origin(text)) {
        FUZZ_CHECK(origin->starts_with("http://") || origin->starts_with("https://"));
        FUZZ_CHECK(http::parse_origin(*origin) == origin);
        FUZZ_CHECK(origin->find_first_of(" /\\@?#%\r\n\t", origin->find("://") + 3) == std::string::npos);
    }
    if (!host) return 0;
    FUZZ_CHECK(!host->empty() && host->size() <= 259);
    FUZZ_CHECK(host->find_first_of(" /\\@?#%\r\n\t") == std::string::npos);
    FUZZ_CHECK(host->find('\0') == std::string::npos);
    FUZZ_CHECK(http::parse_host_authority(*host) == host);
    return 0;
}
