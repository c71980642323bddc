// The DHT node's routing table and announced peers driven by what other nodes send: records of
// a node id, an address and a port. The routing table holds one entry per IP address and
// stays within its bounds; the peer store keeps its bounds per hash, per address and in all.
#include <algorithm>
#include <map>
#include <set>

#include "dht/dht_routing.h"
#include "dht/dht_store.h"
#include "fuzz_support.h"

namespace {

// 1 op byte, 2 id bytes (spread over the id), 1 address byte, 1 port byte.
constexpr std::size_t kRecord = 5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace dht;
    constexpr std::size_t kMaxNodes = 24, kMaxHashes = 3, kMaxPeers = 4, kPerIP = 5;
    RoutingTable table(NodeID{}, kMaxNodes);
    PeerStore store(kMaxHashes, kMaxPeers, std::chrono::minutes(30), kPerIP);
    auto now = Clock::time_point{} + std::chrono::hours(1);
    std::set<NodeID> hashes;

    for (std::size_t at = 0; at + kRecord <= size; at += kRecord) {
        const uint8_t* r = data + at;
        NodeID id;
        id.bytes[0] = r[1];
        id.bytes[19] = r[2];
        const Endpoint addr{0x0a000000u + r[3] % 16, static_cast<uint16_t>(r[4])};
        switch (r[0] % 6) {
            case 0:
            case 1:
                table.insert({id, addr}, now);
                break;
            case 2:
                table.remove(id);
                break;
            case 3:
                now += std::chrono::minutes(r[1] % 20);
                if (r[2] % 2)
                    table.remove_seen_before(now - RoutingTable::kQuestionable);
                else
                    store.expire(now);
                break;
            default:
                store.add(id, addr, now);
                hashes.insert(id);
        }
        const auto all = table.all();
        FUZZ_CHECK(all.size() == table.Size() && all.size() <= kMaxNodes);
        std::set<uint32_t> ips;
        for (const auto& n : all) {
            FUZZ_CHECK(ips.insert(n.Addr.ip).second);
            FUZZ_CHECK(table.contains(n.ID));
        }
        FUZZ_CHECK(store.hashes() <= kMaxHashes);
        std::map<uint32_t, std::size_t> per_ip;
        for (const auto& h : hashes) {
            const auto peers = store.Get(h, 100, now);
            FUZZ_CHECK(peers.size() <= kMaxPeers);
            std::set<uint32_t> here;
            for (const auto& p : peers) {
                FUZZ_CHECK(here.insert(p.ip).second);
                ++per_ip[p.ip];
            }
        }
        for (const auto& [ip, n] : per_ip) FUZZ_CHECK(n <= kPerIP);
    }
    return 0;
}
