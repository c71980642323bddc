// The signalling tracker's swarms driven by what clients send: lines of input, each a
// connection and an action (a message, leaving, time passing, the expiry sweep). The global
// bounds hold after every step, no swarm is left empty, and once every connection has left
// nothing of them remains.
#include <array>
#include <memory>

#include "fuzz_support.h"
#include "tracker/tracker_ws.h"

namespace {

// Stands in for a client's socket. Each text the tracker sends must end in a line feed, and
// sending fails once the peer is closed.
struct Peer final : tracker::SignalPeer {
    bool send(std::string text) override {
        FUZZ_CHECK(!text.empty() && text.back() == '\n');
        return !closed;
    }
    void close() override { closed = true; }
    bool closed = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using tracker::WebSocketTracker;
    // Six connections with up to three swarms each could ask for 18 memberships, well over the
    // global limit of 6. Three connections on one address could ask for 9 against 4, so the limits
    // can be met in a few lines.
    const tracker::WebTorrentLimits lim{.max_message = 4096,
                                        .max_id = 8,
                                        .max_offers = 3,
                                        .max_scrape_hashes = 4,
                                        .max_numwant = 5,
                                        .max_swarms = 4,
                                        .max_peers = 6,
                                        .max_swarms_per_conn = 3,
                                        .max_swarms_per_ip = 4};
    // The tracker reads this variable through the captured reference, so time moves only when an
    // action advances it.
    auto now = WebSocketTracker::Clock::time_point{} + std::chrono::hours(1);
    WebSocketTracker t({.limits = lim,
                        .now = [&now] { return now; },
                        .peer_timeout = std::chrono::seconds(10),
                        .start_cleanup = false});
    constexpr std::size_t kConns = 6;
    std::array<std::optional<WebSocketTracker::ConnID>, kConns> conns;
    // Connects a slot on first use. After a slot is reset, its next message opens a new connection
    // with a new peer.
    auto conn = [&](std::size_t i) {
        // Connections 0, 2 and 4 share an address, as do 1, 3 and 5.
        if (!conns[i]) conns[i] = t.connect(std::make_shared<Peer>(), i % 2 ? "10.0.0.2" : "10.0.0.1");
        return *conns[i];
    };

    std::string_view in = fuzz::text(data, size);
    while (!in.empty()) {
        // For a last line without a line feed, find returns npos; both min calls clamp to the
        // remaining size so the loop ends.
        const auto end = std::min(in.find('\n'), in.size());
        const std::string_view line = in.substr(0, end);
        in.remove_prefix(std::min(end + 1, in.size()));
        if (line.empty()) continue;
        // One byte selects both connection and action. 'A' is 65: 65 % 6 picks connection 5, and
        // 65 / 6 % 8 = 2 picks the sweep. '{' is 123, giving connection 3 and action 4, a message.
        const auto op = static_cast<uint8_t>(line[0]);
        const std::size_t i = op % kConns;
        switch (op / kConns % 8) {
            case 0:
                if (conns[i]) t.disconnect(*conns[i]);
                conns[i].reset();
                break;
            case 1:
                // Three such steps make 12 seconds and pass the 10-second peer timeout; two do
                // not.
                now += std::chrono::seconds(4);
                break;
            case 2:
                t.cleanup_expired();
                break;
            default:
                // A false return means the connection is to be dropped. Clearing the slot keeps
                // the old id from being used again.
                if (!t.handle_message(conn(i), line.substr(1))) {
                    t.disconnect(*conns[i]);
                    conns[i].reset();
                }
        }
        const auto s = t.Stats();
        FUZZ_CHECK(s.peers <= lim.max_peers && s.swarms <= lim.max_swarms);
        // Each swarm needs at least one peer, so more swarms than peers would mean an empty one
        // was kept. A connection counts as a peer once per swarm it joined, hence the product in
        // the next check.
        FUZZ_CHECK(s.swarms <= s.peers);
        FUZZ_CHECK(s.peers <= s.connections * lim.max_swarms_per_conn);
    }
    for (auto& c : conns)
        if (c) t.disconnect(*c);
    const auto s = t.Stats();
    FUZZ_CHECK(s.peers == 0 && s.swarms == 0 && s.connections == 0);
    return 0;
}
