// Redis over hiredis.
#include "cluster/redis.h"

#include <hiredis/hiredis.h>

#include <charconv>
#include <memory>
#include <vector>

namespace cluster {
namespace {

// Succeeds only if the whole string is a number: "6379x" and "" both fail.
bool parse_int(std::string_view s, int& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// Cuts the URL from the outside in: first the database after the slash, then the credentials
// before the '@', then the port, and what remains is the host. Parts that are absent keep the
// defaults of RedisAddress.
util::Result<RedisAddress> ParseRedisURL(const std::string& url) {
    constexpr std::string_view scheme = "redis://";
    if (!url.starts_with(scheme)) return util::Error(util::Errc::invalid, "not a redis:// URL");
    std::string_view rest = std::string_view(url).substr(scheme.size());
    RedisAddress a;
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
        std::string_view db = rest.substr(slash + 1);
        if (!db.empty() && !parse_int(db, a.db)) return util::Error(util::Errc::invalid, "bad database number in redis URL");
        rest = rest.substr(0, slash);
    }
    // The last '@' separates the credentials, so a password may contain one: "u:p@q@db1" gives
    // user "u", password "p@q" and host "db1".
    if (auto at = rest.rfind('@'); at != std::string_view::npos) {
        std::string_view cred = rest.substr(0, at);
        rest = rest.substr(at + 1);
        // Split at the first colon, so later ones belong to the password. Without a colon the
        // whole text is the password and the user stays empty.
        if (auto colon = cred.find(':'); colon != std::string_view::npos) {
            a.user = std::string(cred.substr(0, colon));
            a.password = std::string(cred.substr(colon + 1));
        } else {
            a.password = std::string(cred);
        }
    }
    // Runs after the credentials are cut off, otherwise their colon could be taken for the one
    // before the port.
    if (auto colon = rest.rfind(':'); colon != std::string_view::npos && rest.find(']') == std::string_view::npos) {
        if (!parse_int(rest.substr(colon + 1), a.port) || a.port < 1 || a.port > 65535)
            return util::Error(util::Errc::invalid, "bad port in redis URL");
        rest = rest.substr(0, colon);
    }
    if (rest.empty()) return util::Error(util::Errc::invalid, "no host in redis URL");
    a.host = std::string(rest);
    return a;
}

util::Status PingRedis(const std::string& url, std::chrono::milliseconds timeout) {
    auto a = ParseRedisURL(url);
    if (!a) return a.error();
    // Whole seconds and the rest in microseconds: 1500 ms becomes 1 and 500000.
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    std::unique_ptr<redisContext, decltype(&redisFree)> c(redisConnectWithTimeout(a->host.c_str(), a->port, tv),
                                                          redisFree);
    const std::string where = a->host + ":" + std::to_string(a->port);
    if (!c || c->err) return util::Error("Redis at " + where + " unreachable: " + (c ? c->errstr : "out of memory"));
    // The connect timeout covers only connecting; this one bounds the reads and writes of the
    // commands below.
    redisSetTimeout(c.get(), tv);
    auto command = [&](std::initializer_list<std::string> args) -> util::Status {
        std::vector<const char*> argv;
        std::vector<size_t> lens;
        for (const auto& s : args) {
            argv.push_back(s.data());
            lens.push_back(s.size());
        }
        // Arguments travel with their lengths, so a password with spaces or zero bytes arrives
        // unchanged.
        std::unique_ptr<redisReply, decltype(&freeReplyObject)> r(
            static_cast<redisReply*>(redisCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), lens.data())),
            freeReplyObject);
        // No reply at all means the connection failed, with the reason in the context; an error
        // reply means the server answered and refused.
        if (!r) return util::Error("Redis at " + where + " unreachable: " + c->errstr);
        if (r->type == REDIS_REPLY_ERROR) return util::Error("Redis at " + where + ": " + std::string(r->str, r->len));
        return util::OK();
    };
    if (!a->password.empty()) {
        // The form with one argument logs in as the default user.
        auto s = a->user.empty() ? command({"AUTH", a->password}) : command({"AUTH", a->user, a->password});
        if (!s) return s;
    }
    // A new connection starts in database 0. Selecting comes after AUTH, since a server that wants
    // a password refuses other commands first.
    if (a->db != 0)
        if (auto s = command({"SELECT", std::to_string(a->db)}); !s) return s;
    return command({"PING"});
}

}  // namespace cluster
