// Announce and scrape queries as the tracker reads them from the raw query string.
#include "fuzz_support.h"
#include "tracker/tracker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text(data, size);
    auto query = tracker::parse_raw_query(input);

    auto r = tracker::parse_announce(query, "192.0.2.7", 30, 50);
    if (r) {
        FUZZ_CHECK(r->InfoHash.size() == 40 && r->PeerID.size() == 20);
        FUZZ_CHECK(r->Port >= 1 && r->Port <= 65535);
        FUZZ_CHECK(r->NumWant >= 0 && r->NumWant <= 50);
        FUZZ_CHECK(r->Event.empty() || r->Event == "started" || r->Event == "completed" || r->Event == "stopped");
        FUZZ_CHECK(tracker::compact_peer(r->IP, r->Port).size() == 6);
    }
    // A scrape takes every info_hash value; the peer list codes every value.
    for (const auto& [k, v] : query) {
        auto compact = tracker::compact_peer(v, 6881);
        FUZZ_CHECK(compact.empty() != tracker::is_dotted_i_pv4(v));
        FUZZ_CHECK(compact.empty() || compact.size() == 6);
    }
    return 0;
}
