// Readers of the answers the Redis scripts give, as owned reply trees: pure functions, so
// that an answer of the wrong shape is an error and never a crash or a wrong figure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tracker/tracker.h"
#include "util/result.h"

struct redisReply;

namespace cluster {

// A reply as owned values: hiredis reply objects do not leave the client.
struct RedisReply {
    enum class Type { nil, integer, string, status, array };
    Type type = Type::nil;
    long long integer = 0;
    std::string str;  // string and status
    std::vector<RedisReply> elements;

    bool is_nil() const { return type == Type::nil; }
};
// The tree of a hiredis reply; an error reply is an Error with the server's text.
util::Result<RedisReply> from_hiredis(const redisReply* r);

// An announce script's answer {seeders, peers, [id, "address port", ...]} with the asking
// peer left out and at most numwant peers kept.
util::Result<tracker::SharedSwarms::Announced> parse_announce_reply(const RedisReply& reply, const std::string& self_id,
                                                                    int64_t numwant);

// A scrape script's answer {seeders, peers} per swarm, for swarms swarms.
util::Result<std::vector<tracker::ScrapeEntry>> parse_scrape_reply(const RedisReply& reply, std::size_t swarms);
// A sweep script's answer {torrents, peers, seeders}.
util::Result<tracker::SwarmTotals> parse_sweep_reply(const RedisReply& reply);

// The bucket script's answer {tokens taken (0 or more), "fill left"}: the fill when any was
// taken, else empty; taken, when given, receives the count.
util::Result<std::optional<double>> parse_take_reply(const RedisReply& reply, int64_t* taken = nullptr);

// A signalling message between processes: "<n>:<info hash><n>:<peer id><text>", n the byte
// length of what follows it; the text goes to the peer as it stands.
struct SignalEnvelope {
    std::string info_hash, to_peer_id, text;
};
std::string encode_signal_envelope(const SignalEnvelope& e);
// Refuses a length that is not decimal, is longer than what follows, or names more than max_id
// bytes.
util::Result<SignalEnvelope> parse_signal_envelope(std::string_view in, std::size_t max_id);
// The signalling script's answer [peer id, process id, ...].
util::Result<std::vector<std::pair<std::string, std::string>>> parse_peer_process_reply(const RedisReply& reply);

using CounterRecords = std::map<std::string, std::map<std::string, int64_t>>;  // record -> counter -> total
// A counters snapshot's answer [record, [counter, total, ...], ...].
util::Result<CounterRecords> parse_counters_reply(const RedisReply& reply);

}  // namespace cluster
