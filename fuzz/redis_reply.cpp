// Answers of the shared-state scripts as the gateway reads them: bytes in the Redis protocol,
// made into a reply tree by hiredis, then read by each reader. A reader either refuses the
// shape or returns figures that hold together. The same bytes are also read as a signalling
// message from another process.
#include <hiredis/hiredis.h>

#include "cluster/redis_replies.h"
#include "fuzz_support.h"

namespace {

void read_all(const cluster::RedisReply& tree) {
    const std::string me(20, 'm');
    if (auto a = cluster::parse_announce_reply(tree, me, 50)) {
        FUZZ_CHECK(a->seeders >= 0 && a->leechers >= 0 && a->peers.size() <= 50);
        for (const auto& p : a->peers) FUZZ_CHECK(p.PeerID != me && p.Port >= 1 && p.Port <= 65535);
    }
    int64_t taken = -1;
    if (auto t = cluster::parse_take_reply(tree, &taken)) {
        FUZZ_CHECK(taken >= 0);
        FUZZ_CHECK(t->has_value() == (taken > 0));
        if (*t) FUZZ_CHECK(**t >= 0);
    }
    (void)cluster::parse_counters_reply(tree);
    if (auto s = cluster::parse_scrape_reply(tree, tree.elements.size() / 2))
        for (const auto& e : *s) FUZZ_CHECK(e.Complete >= 0 && e.Incomplete >= 0 && e.Downloaded == e.Complete);
    if (auto s = cluster::parse_sweep_reply(tree)) FUZZ_CHECK(s->seeders <= s->peers);
    if (auto pairs = cluster::parse_peer_process_reply(tree))
        for (const auto& [peer, process] : *pairs) FUZZ_CHECK(!peer.empty() && !process.empty());
}

// A message between processes is read back to what it was written from.
void read_envelope(std::string_view in) {
    auto e = cluster::parse_signal_envelope(in, 128);
    if (!e) return;
    FUZZ_CHECK(!e->info_hash.empty() && e->info_hash.size() <= 128 && !e->to_peer_id.empty());
    auto again = cluster::parse_signal_envelope(cluster::encode_signal_envelope(*e), 128);
    FUZZ_CHECK(again && again->info_hash == e->info_hash && again->to_peer_id == e->to_peer_id &&
               again->text == e->text);
}

// This hiredis sizes an array from its header before any element arrives, and a server's
// count is believed: inputs that claim more elements than they have bytes are left out.
bool claims_too_much(std::string_view in) {
    for (std::size_t i = in.find('*'); i != std::string_view::npos; i = in.find('*', i + 1)) {
        std::size_t n = 0, j = i + 1;
        while (j < in.size() && in[j] >= '0' && in[j] <= '9' && n <= in.size())
            n = n * 10 + static_cast<std::size_t>(in[j++] - '0');
        if (n > in.size()) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    read_envelope(fuzz::text(data, size));
    if (claims_too_much(fuzz::text(data, size))) return 0;
    redisReader* reader = redisReaderCreate();
    if (!reader) return 0;
    redisReaderFeed(reader, reinterpret_cast<const char*>(data), size);
    void* reply = nullptr;
    for (int i = 0; i < 8 && redisReaderGetReply(reader, &reply) == REDIS_OK && reply; ++i) {
        auto tree = cluster::from_hiredis(static_cast<redisReply*>(reply));
        freeReplyObject(reply);
        reply = nullptr;
        if (tree) read_all(*tree);
    }
    redisReaderFree(reader);
    return 0;
}
