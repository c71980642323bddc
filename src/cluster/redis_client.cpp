/*
 * Runs Redis commands for many threads over a shared, bounded set of hiredis connections. command
 * and eval both go through call, which leases a connection with acquire and passes it to run; run
 * sends the command and gives the connection back through release before it returns the result.
 * mu_ covers the idle list, the connection count and the time of the last failed connect, and is
 * not held during network waits. An error reply leaves the connection in the pool, while a missing
 * reply drops it.
 */
#include "cluster/redis_client.h"

#include <hiredis/hiredis.h>

#include "crypto/hash.h"

namespace cluster {
namespace {

// 1500 ms becomes 1 s and 500000 µs.
timeval to_timeval(std::chrono::milliseconds d) {
    return timeval{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>(d.count() % 1000 * 1000)};
}

// The reply of a command on a connection, or the connection's error (then it is broken).
std::unique_ptr<redisReply, decltype(&freeReplyObject)> send(redisContext* c, const std::vector<std::string>& argv) {
    // The pointers refer to the strings in argv, which must stay unchanged until the call returns.
    // Passing lengths lets an argument hold spaces or zero bytes.
    std::vector<const char*> ptrs;
    std::vector<size_t> lens;
    ptrs.reserve(argv.size());
    lens.reserve(argv.size());
    for (const auto& s : argv) {
        ptrs.push_back(s.data());
        lens.push_back(s.size());
    }
    return {static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), ptrs.data(), lens.data())),
            freeReplyObject};
}

}  // namespace

util::Result<redisContext*> connect_redis(const RedisAddress& address, std::chrono::milliseconds connect_timeout,
                                          std::chrono::milliseconds command_timeout) {
    const std::string where = address.host + ":" + std::to_string(address.port);
    redisContext* c = redisConnectWithTimeout(address.host.c_str(), address.port, to_timeval(connect_timeout));
    // why is taken by value because it often comes from c->errstr, which redisFree destroys. Every
    // failure goes through here, so the caller owns a connection only on success.
    auto fail = [&](std::string why) -> util::Error {
        if (c) redisFree(c);
        return util::Error(util::Errc::unavailable, "Redis at " + where + " unreachable: " + why);
    };
    // hiredis returns null only when it cannot allocate the context; other connect failures are
    // reported in c->err.
    if (!c) return fail("out of memory");
    if (c->err) return fail(c->errstr);
    // Set before the handshake so that AUTH and SELECT are bounded by it too.
    if (redisSetTimeout(c, to_timeval(command_timeout)) != REDIS_OK) return fail(c->errstr);
    // Gives the reason for a failure, or nothing on success. A refusal by the server, such as a
    // wrong password, counts the same as no answer.
    auto handshake = [&](const std::vector<std::string>& argv) -> std::optional<std::string> {
        auto r = send(c, argv);
        if (!r) return std::string(c->errstr);
        if (r->type == REDIS_REPLY_ERROR) return std::string(r->str, r->len);
        return std::nullopt;
    };
    if (!address.password.empty()) {
        auto why = address.user.empty() ? handshake({"AUTH", address.password})
                                        : handshake({"AUTH", address.user, address.password});
        if (why) return fail(*why);
    }
    // A new connection starts on database 0, so SELECT is needed only for another one.
    if (address.db != 0)
        if (auto why = handshake({"SELECT", std::to_string(address.db)})) return fail(*why);
    return c;
}

// sha_ is computed from the member, not from the moved-from parameter. This relies on body_ being
// declared before sha_.
RedisScript::RedisScript(std::string body) : body_(std::move(body)), sha_(crypto::sha1_hex(body_)) {}

RedisClient::RedisClient(RedisAddress address, RedisOptions options)
    : address_(std::move(address)), options_(options), where_(address_.host + ":" + std::to_string(address_.port)) {}

// Only idle connections are freed, so no call may still be running when the client is destroyed.
RedisClient::~RedisClient() {
    for (redisContext* c : idle_) redisFree(c);
}

std::size_t RedisClient::open_connections() const {
    std::lock_guard lock(mu_);
    return open_;
}

// Takes mu_ itself, after the network work, so the caller must not hold it.
util::Result<redisContext*> RedisClient::connect() {
    auto c = connect_redis(address_, options_.connect_timeout, options_.command_timeout);
    std::lock_guard lock(mu_);
    if (!c) {
        failed_at_ = std::chrono::steady_clock::now();
        return c.error();
    }
    failed_at_.reset();
    return c;
}

// Prefers an idle connection, then opens a new one while below max_connections, and otherwise
// waits up to command_timeout for one to be released. reused tells call whether a failure may be
// due to a stale connection.
util::Result<redisContext*> RedisClient::acquire(bool& reused) {
    std::unique_lock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + options_.command_timeout;
    for (;;) {
        if (!idle_.empty()) {
            redisContext* c = idle_.back();
            idle_.pop_back();
            reused = true;
            return c;
        }
        if (open_ < options_.max_connections) break;
        // After a timeout the state is checked once more, since a release can coincide with the
        // deadline. Other wake-ups go round the loop again.
        if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
            open_ >= options_.max_connections)
            return util::Error(util::Errc::busy, "Redis at " + where_ + ": all connections busy");
    }
    // The pause stops only new connects; idle connections were already handed out above.
    if (failed_at_ && std::chrono::steady_clock::now() - *failed_at_ < options_.retry_pause)
        return util::Error("Redis at " + where_ + " unreachable");
    // The place is counted before the lock is dropped, so threads connecting at the same time
    // cannot exceed the limit. A failed connect gives it back and wakes a waiter.
    ++open_;
    lock.unlock();
    reused = false;
    auto c = connect();
    if (!c) {
        lock.lock();
        --open_;
        freed_.notify_one();
    }
    return c;
}

void RedisClient::release(redisContext* c, bool healthy) {
    std::lock_guard lock(mu_);
    if (healthy) {
        idle_.push_back(c);
        freed_.notify_one();
        return;
    }
    // A connection without an answer most often means the server went away or restarted:
    // the idle ones are as dead, so they go too instead of failing one call each.
    redisFree(c);
    // The broken connection was leased and so is not in idle_; it is subtracted separately. With 5
    // open and 3 idle, 1 stays counted for the other lease.
    --open_;
    for (redisContext* idle : idle_) redisFree(idle);
    open_ -= idle_.size();
    idle_.clear();
    // Several places may have opened at once, so every waiter is woken.
    freed_.notify_all();
}

util::Result<RedisReply> RedisClient::run(redisContext* c, const std::vector<std::string>& argv, bool& broken) {
    auto r = send(c, argv);
    broken = !r;
    if (!r) {
        // Copied before release frees the connection and its error text.
        std::string why = c->errstr;
        release(c, false);
        return util::Error("Redis at " + where_ + ": " + why);
    }
    // The reply has its own memory, so another thread may use the connection while this one
    // converts it.
    release(c, true);
    return from_hiredis(r.get());
}

util::Result<RedisReply> RedisClient::call(const std::vector<std::string>& argv) {
    bool reused = false;
    auto c = acquire(reused);
    if (!c) return c.error();
    bool broken = false;
    auto r = run(*c, argv, broken);
    // An idle connection the server has since closed (a restart, an idle timeout) fails on its
    // first use without an answer, so one fresh connection is tried.
    if (broken && reused) {
        // The failed run emptied the idle list, so this usually opens a new connection. There is
        // no third attempt.
        auto fresh = acquire(reused);
        if (!fresh) return fresh.error();
        return run(*fresh, argv, broken);
    }
    return r;
}

util::Result<RedisReply> RedisClient::command(const std::vector<std::string>& argv) { return call(argv); }

// EVALSHA needs the number of keys so that the server can split the rest into KEYS and ARGV. Two
// keys and three arguments make 3 + 2 + 3 = 8 entries.
util::Result<RedisReply> RedisClient::eval(const RedisScript& script, const std::vector<std::string>& keys,
                                           const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    argv.reserve(3 + keys.size() + args.size());
    argv.push_back("EVALSHA");
    argv.push_back(script.sha());
    argv.push_back(std::to_string(keys.size()));
    argv.insert(argv.end(), keys.begin(), keys.end());
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = call(argv);
    // NOSCRIPT means that nothing ran, so sending the same command again cannot apply the script
    // twice. The load may use another connection, as the script cache belongs to the server.
    if (!r && r.error().message().starts_with("NOSCRIPT")) {
        auto loaded = call({"SCRIPT", "LOAD", script.body()});
        if (!loaded) return loaded.error();
        r = call(argv);
    }
    return r;
}

}  // namespace cluster
