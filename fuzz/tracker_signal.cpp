// WebSocket tracker messages as clients send them.
#include "fuzz_support.h"
#include "tracker/tracker_ws.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // The limits are small so that short inputs can reach and exceed them. Each accepted message
    // must then fit all four.
    const tracker::WebTorrentLimits lim{.max_message = 4096, .max_id = 40, .max_offers = 3, .max_scrape_hashes = 4};
    auto m = tracker::parse_web_torrent_message(fuzz::text(data, size), lim);
    if (!m) return 0;
    FUZZ_CHECK(size <= lim.max_message);
    FUZZ_CHECK(m->offers.size() <= lim.max_offers && m->InfoHashes.size() <= lim.max_scrape_hashes);
    for (const auto& id : {m->PeerID, m->ToPeerID, m->FromPeerID, m->offer_id, m->InfoHash()})
        FUZZ_CHECK(id.size() <= lim.max_id);
    for (const auto& o : m->offers) FUZZ_CHECK(o.Offer.is_object() && o.offer_id.size() <= lim.max_id);
    // Three states are accepted: no answer, an explicit null, or an object. The echo below turns a
    // missing answer into null, so the first two encode alike.
    FUZZ_CHECK(!m->Answer || m->Answer->is_object() || m->Answer->is_null());
    // What the tracker sends back carries these values and must encode.
    json::Value echo{{"info_hash", m->InfoHash()}, {"peer_id", m->PeerID}, {"answer", m->Answer.value_or(nullptr)}};
    FUZZ_CHECK(!json::encode(echo).empty());
    return 0;
}
