// Announce and scrape queries as the tracker reads them from the raw query string.
#include "fuzz_support.h"
#include "tracker/tracker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text(data, size);
    auto query = tracker::ParseRawQuery(input);

    auto r = tracker::ParseAnnounce(query, "192.0.2.7", 30, 50);
    if (r) {
        FUZZ_CHECK(r->InfoHash.size() == 40 && r->PeerID.size() == 20);
        FUZZ_CHECK(r->Port >= 1 && r->Port <= 65535);
        FUZZ_CHECK(r->NumWant >= 0 && r->NumWant <= 50);
        FUZZ_CHECK(r->Event.empty() || r->Event == "started" || r->Event == "completed" || r->Event == "stopped");
        FUZZ_CHECK(tracker::CompactPeer(r->IP, r->Port).size() == 6);
    }
    // A scrape takes every info_hash value; the peer list codes every value.
    for (const auto& [k, v] : query) {
        auto compact = tracker::CompactPeer(v, 6881);
        FUZZ_CHECK(compact.empty() != tracker::IsDottedIPv4(v));
        FUZZ_CHECK(compact.empty() || compact.size() == 6);
    }
    return 0;
}
