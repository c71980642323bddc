/*
 * Turns hiredis replies into owned trees, and reads those trees and the signalling envelopes into
 * typed values. from_hiredis does the copying, so the parsers work without hiredis and keep no
 * state between calls. They check the shape first and convert afterwards, and a mismatch they meet
 * gives an Error in place of a partly filled value. A number given as text counts only if it is
 * used up to its last byte.
 */
#include "cluster/redis_replies.h"

#include <charconv>
#include <optional>

#include <hiredis/hiredis.h>

namespace cluster {
namespace {

util::Error bad_reply(const char* what) { return util::Error(std::string("unexpected Redis reply to ") + what); }

}  // namespace

// Copies depth first and leaves r with the caller, who still has to free it. r must not be null,
// since its type is read at once.
util::Result<RedisReply> from_hiredis(const redisReply* r) {
    RedisReply out;
    switch (r->type) {
        case REDIS_REPLY_NIL:
            return out;
        case REDIS_REPLY_INTEGER:
            out.type = RedisReply::Type::integer;
            out.integer = r->integer;
            return out;
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS:
            out.type = r->type == REDIS_REPLY_STRING ? RedisReply::Type::string : RedisReply::Type::status;
            out.str.assign(r->str, r->len);
            return out;
        case REDIS_REPLY_ERROR:
            return util::Error(std::string(r->str, r->len));
        case REDIS_REPLY_ARRAY:
            out.type = RedisReply::Type::array;
            out.elements.reserve(r->elements);
            for (size_t i = 0; i < r->elements; ++i) {
                auto e = from_hiredis(r->element[i]);
                // An error at any depth fails the whole tree, so a caller never gets an array with
                // gaps.
                if (!e) return e.error();
                out.elements.push_back(std::move(*e));
            }
            return out;
        default:
            return util::Error("unexpected Redis reply type " + std::to_string(r->type));
    }
}

util::Result<tracker::SharedSwarms::Announced> parse_announce_reply(const RedisReply& reply, const std::string& self_id,
                                                                    int64_t numwant) {
    using T = RedisReply::Type;
    if (reply.type != T::array || reply.elements.size() != 3 || reply.elements[0].type != T::integer ||
        reply.elements[1].type != T::integer || reply.elements[2].type != T::array ||
        reply.elements[2].elements.size() % 2 != 0)
        return bad_reply("an announce");
    tracker::SharedSwarms::Announced out;
    out.seeders = reply.elements[0].integer;
    // The script's second figure counts the seeders too: {3, 10, ...} gives 3 seeders and 7
    // leechers, while {5, 4, ...} would give -1 and is refused below.
    out.leechers = reply.elements[1].integer - out.seeders;
    if (out.seeders < 0 || out.leechers < 0) return bad_reply("an announce");
    const auto& flat = reply.elements[2].elements;
    // The limit counts peers kept, not pairs read, so leaving out the asking peer does not cost a
    // place. A numwant of zero or less keeps none, and pairs past the limit are not checked.
    for (std::size_t i = 0; i + 1 < flat.size() && static_cast<int64_t>(out.peers.size()) < numwant; i += 2) {
        const std::string& id = flat[i].str;
        const std::string& value = flat[i + 1].str;
        if (id == self_id) continue;
        // Splits at the last space: "::1 6881" gives address "::1" and port 6881. An element that
        // was no string has an empty str and fails here too.
        auto space = value.rfind(' ');
        if (space == std::string::npos) return bad_reply("an announce");
        int64_t port = 0;
        const char* end = value.data() + value.size();
        auto [p, ec] = std::from_chars(value.data() + space + 1, end, port);
        if (ec != std::errc() || p != end || port < 1 || port > 65535) return bad_reply("an announce");
        out.peers.push_back(tracker::DictPeer{id, value.substr(0, space), port});
    }
    return out;
}

namespace {

// Integers of an array reply that has exactly n elements, none negative.
std::optional<std::vector<int64_t>> counts(const RedisReply& reply, std::size_t n) {
    if (reply.type != RedisReply::Type::array || reply.elements.size() != n) return std::nullopt;
    std::vector<int64_t> out;
    for (const auto& e : reply.elements) {
        if (e.type != RedisReply::Type::integer || e.integer < 0) return std::nullopt;
        out.push_back(e.integer);
    }
    return out;
}

}  // namespace

util::Result<std::vector<tracker::ScrapeEntry>> parse_scrape_reply(const RedisReply& reply, std::size_t swarms) {
    auto n = counts(reply, 2 * swarms);
    if (!n) return bad_reply("a scrape");
    std::vector<tracker::ScrapeEntry> out;
    for (std::size_t i = 0; i < swarms; ++i) {
        tracker::ScrapeEntry e;
        // Swarm i has its seeders at 2i and all its peers at 2i + 1: {2, 5, 0, 1} gives 2 complete
        // and 3 incomplete, then 0 and 1.
        e.Complete = (*n)[2 * i];
        e.Incomplete = (*n)[2 * i + 1] - e.Complete;
        if (e.Incomplete < 0) return bad_reply("a scrape");
        e.Downloaded = e.Complete;  // as the in-process tracker counts
        out.push_back(e);
    }
    return out;
}

util::Result<tracker::SwarmTotals> parse_sweep_reply(const RedisReply& reply) {
    auto n = counts(reply, 3);
    if (!n || (*n)[2] > (*n)[1]) return bad_reply("a sweep");
    return tracker::SwarmTotals{(*n)[0], (*n)[1], (*n)[2]};
}

util::Result<std::optional<double>> parse_take_reply(const RedisReply& reply, int64_t* taken) {
    using T = RedisReply::Type;
    if (reply.type != T::array || reply.elements.size() != 2 || reply.elements[0].type != T::integer ||
        reply.elements[1].type != T::string || reply.elements[0].integer < 0)
        return bad_reply("a bucket take");
    // Set before the fill is read, so the caller learns the count even when a bad fill turns the
    // result into an error. After a wrong shape it is left as it was.
    if (taken) *taken = reply.elements[0].integer;
    if (reply.elements[0].integer == 0) return std::optional<double>();
    const std::string& text = reply.elements[1].str;
    double fill = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), fill);
    // Written as !(fill >= 0) because from_chars can read "nan", which a test for fill < 0 would
    // let through.
    if (ec != std::errc() || p != text.data() + text.size() || !(fill >= 0)) return bad_reply("a bucket take");
    return std::optional<double>(fill);
}

util::Result<CounterRecords> parse_counters_reply(const RedisReply& reply) {
    using T = RedisReply::Type;
    const util::Error bad = bad_reply("a counters snapshot");
    if (reply.type != T::array || reply.elements.size() % 2 != 0) return bad;
    CounterRecords out;
    for (std::size_t i = 0; i < reply.elements.size(); i += 2) {
        const RedisReply& name = reply.elements[i];
        const RedisReply& fields = reply.elements[i + 1];
        if (name.type != T::string || fields.type != T::array || fields.elements.size() % 2 != 0) return bad;
        // Makes the record even when its counter list is empty. A name that comes twice adds to
        // the same record, and the later total of a counter wins.
        auto& record = out[name.str];
        for (std::size_t j = 0; j < fields.elements.size(); j += 2) {
            const std::string& text = fields.elements[j + 1].str;
            int64_t v = 0;
            auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return bad;
            record[fields.elements[j].str] = v;
        }
    }
    return out;
}

namespace {

// "<n>:" then n bytes, from the front of in.
std::optional<std::string_view> take_counted(std::string_view& in, std::size_t max) {
    const auto colon = in.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 10) return std::nullopt;
    std::size_t n = 0;
    auto [p, ec] = std::from_chars(in.data(), in.data() + colon, n);
    // The colon lies inside in, so the subtraction cannot go below zero.
    if (ec != std::errc() || p != in.data() + colon || n > max || n > in.size() - colon - 1) return std::nullopt;
    // For "3:abcXY" the colon is at 1, out becomes "abc" and in is left as "XY". out points into
    // the caller's buffer.
    std::string_view out = in.substr(colon + 1, n);
    in.remove_prefix(colon + 1 + n);
    return out;
}

}  // namespace

// Lengths in front let the ids hold colons or digits without escaping: "ab", "xyz" and "hi" become
// "2:ab3:xyzhi". The Lua envelope function in redis_signal.cpp writes the same form, so the two
// must change together.
std::string encode_signal_envelope(const SignalEnvelope& e) {
    std::string out;
    out.reserve(e.info_hash.size() + e.to_peer_id.size() + e.text.size() + 8);
    for (const std::string* part : {&e.info_hash, &e.to_peer_id}) {
        out += std::to_string(part->size());
        out += ':';
        out += *part;
    }
    out += e.text;
    return out;
}

// Each take_counted call moves in past what it read, so the calls must follow the order of the
// fields; the rest, possibly empty, is the text.
util::Result<SignalEnvelope> parse_signal_envelope(std::string_view in, std::size_t max_id) {
    auto info_hash = take_counted(in, max_id);
    if (!info_hash || info_hash->empty()) return util::Error(util::Errc::invalid, "bad signalling message: info hash");
    auto to = take_counted(in, max_id);
    if (!to || to->empty()) return util::Error(util::Errc::invalid, "bad signalling message: peer id");
    return SignalEnvelope{std::string(*info_hash), std::string(*to), std::string(in)};
}

util::Result<std::vector<std::pair<std::string, std::string>>> parse_peer_process_reply(const RedisReply& reply) {
    using T = RedisReply::Type;
    if (reply.type != T::array || reply.elements.size() % 2 != 0) return bad_reply("a signalling announce");
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(reply.elements.size() / 2);
    for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
        const auto& id = reply.elements[i];
        const auto& proc = reply.elements[i + 1];
        if (id.type != T::string || proc.type != T::string || id.str.empty() || proc.str.empty())
            return bad_reply("a signalling announce");
        out.emplace_back(id.str, proc.str);
    }
    return out;
}

}  // namespace cluster
