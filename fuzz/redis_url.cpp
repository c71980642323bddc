// The cluster's Redis URL: any text is refused with a reason or read into an address whose
// port is in range and whose host is not empty.
#include "cluster/redis.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string url(fuzz::text(data, size));
    auto a = cluster::parse_redis_url(url);
    if (!a) {
        FUZZ_CHECK(!a.error().message().empty());
        return 0;
    }
    FUZZ_CHECK(url.starts_with("redis://"));
    FUZZ_CHECK(!a->host.empty() && a->port >= 1 && a->port <= 65535);
    FUZZ_CHECK(a->host.find('/') == std::string::npos);
    FUZZ_CHECK(a->password.size() + a->user.size() + a->host.size() < url.size());
    return 0;
}
