// Redis over hiredis.
#include "cluster/redis.h"

#include "cluster/redis_client.h"

#include <hiredis/hiredis.h>

#include <charconv>
#include <memory>
#include <optional>

namespace cluster {
namespace {

// The number must fill the whole text: "12x", an empty string and a value too large for int all
// fail.
bool parse_int(std::string_view s, int& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

util::Result<RedisAddress> parse_redis_url(const std::string& url) {
    constexpr std::string_view kScheme = "redis://";
    if (!url.starts_with(kScheme)) return util::Error(util::Errc::invalid, "not a redis:// URL");
    std::string_view rest = std::string_view(url).substr(kScheme.size());
    RedisAddress a;
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
        std::string_view db = rest.substr(slash + 1);
        // A trailing slash with nothing after it is accepted and leaves database 0.
        if (!db.empty() && !parse_int(db, a.db))
            return util::Error(util::Errc::invalid, "bad database number in redis URL");
        rest = rest.substr(0, slash);
    }
    // Searching from the end lets a password contain '@'.
    if (auto at = rest.rfind('@'); at != std::string_view::npos) {
        std::string_view cred = rest.substr(0, at);
        rest = rest.substr(at + 1);
        if (auto colon = cred.find(':'); colon != std::string_view::npos) {
            a.user = std::string(cred.substr(0, colon));
            a.password = std::string(cred.substr(colon + 1));
        } else {
            // Without a colon the text is the password alone. The empty user makes connect_redis
            // send AUTH with one argument.
            a.password = std::string(cred);
        }
    }
    // An IPv6 address is written in brackets, "[::1]:6380"; the address is kept without them.
    std::optional<std::string_view> port;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return util::Error(util::Errc::invalid, "bad IPv6 address in redis URL");
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) return util::Error(util::Errc::invalid, "bad port in redis URL");
        if (!after.empty()) port = after.substr(1);
        // For "[::1]" the closing bracket is at 4, so the 3 characters after the opening one are
        // kept.
        rest = rest.substr(1, close - 1);
    } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        port = rest.substr(colon + 1);
        rest = rest.substr(0, colon);
    }
    // No colon means no port text, and the default stands. "h:" does have a port text, an empty
    // one, and is refused.
    if (port && (!parse_int(*port, a.port) || a.port < 1 || a.port > 65535))
        return util::Error(util::Errc::invalid, "bad port in redis URL");
    if (rest.empty()) return util::Error(util::Errc::invalid, "no host in redis URL");
    a.host = std::string(rest);
    return a;
}

// Uses a connection of its own, outside any pool. The timeout covers the connect and then each
// command separately, so the whole check can take longer than one timeout.
util::Status ping_redis(const std::string& url, std::chrono::milliseconds timeout) {
    auto a = parse_redis_url(url);
    if (!a) return a.error();
    auto c = connect_redis(*a, timeout, timeout);
    if (!c) return c.error();
    // connect_redis hands over ownership, so this frees the connection on every return below.
    std::unique_ptr<redisContext, decltype(&redisFree)> conn(*c, redisFree);
    const std::string where = a->host + ":" + std::to_string(a->port);
    std::unique_ptr<redisReply, decltype(&freeReplyObject)> r(
        static_cast<redisReply*>(redisCommand(conn.get(), "PING")), freeReplyObject);
    if (!r) return util::Error("Redis at " + where + " unreachable: " + conn->errstr);
    // An error reply is still a failed check. A server that wants a password when the URL has none
    // shows up here, since connect_redis sends AUTH only when there is a password.
    if (r->type == REDIS_REPLY_ERROR) return util::Error("Redis at " + where + ": " + std::string(r->str, r->len));
    return util::ok();
}

}  // namespace cluster
