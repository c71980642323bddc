// A bounded pool of PostgreSQL connections (libpqxx) and the schema of the metadata tables
// there. Connections are opened on demand up to the bound; a caller that finds them all in
// use waits, and gets Errc::busy when none comes free in time. A connection that broke is
// dropped, not returned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "util/result.h"

namespace storage {

class PgPool {
public:
    // Connects once to check the server answers, then creates or upgrades the schema.
    static util::Result<std::shared_ptr<PgPool>> open(const std::string& url, int size,
                                                      std::chrono::milliseconds wait = std::chrono::seconds(10));
    ~PgPool();
    PgPool(const PgPool&) = delete;
    PgPool& operator=(const PgPool&) = delete;

    // Tries of a transaction the server rolled back for a deadlock or a serialization failure.
    static constexpr int kRollbackTries = 6;

    // Runs f(connection) on a pooled connection; exceptions of libpqxx become errors named by
    // what (a unique-key violation: Errc::exists). A transaction the server rolled back for a
    // deadlock or a serialization failure is run again (f opens its own transaction, so
    // nothing of the failed try remains), up to kRollbackTries times with a growing, jittered
    // pause; the last failure is Errc::busy.
    template <class T, class F>
    util::Result<T> run(const char* what, F&& f) {
        auto c = acquire();
        if (!c) return util::wrap(what, c.error());
        bool reconnected = false;
        for (int attempt = 1;; ++attempt) {
            try {
                util::Result<T> r = f(**c);
                release(std::move(*c));
                return r;
            } catch (const pqxx::unique_violation& e) {
                release(std::move(*c));
                return util::Error(util::Errc::exists, std::string(what) + ": " + e.what());
            } catch (const pqxx::transaction_rollback& e) {
                if (attempt < kRollbackTries) {
                    pause_before_retry(attempt);
                    continue;
                }
                release(std::move(*c));
                return util::Error(util::Errc::busy, std::string(what) + ": " + e.what());
            } catch (const pqxx::broken_connection& e) {
                // An idle connection the server has since closed (a restart) fails on its first
                // use, before anything commits: one fresh connection is tried.
                drop_if_broken(std::move(*c));
                if (!reconnected) {
                    reconnected = true;
                    c = acquire();
                    if (c) continue;
                    return util::wrap(what, c.error());
                }
                return util::Error(util::Errc::unavailable,
                                   std::string(what) + ": PostgreSQL unreachable: " + e.what());
            } catch (const std::exception& e) {
                drop_if_broken(std::move(*c));
                return util::Error(std::string(what) + ": " + e.what());
            }
        }
    }

    // f(nontransaction) for reads that need no transaction.
    template <class T, class F>
    util::Result<T> read(const char* what, F&& f) {
        return run<T>(what, [&](pqxx::connection& c) {
            pqxx::nontransaction n(c);
            return util::Result<T>(f(n));
        });
    }

    // One statement in its own transaction.
    template <class... Args>
    util::Status write(const char* what, const std::string& sql, const Args&... args) {
        auto r = run<bool>(what, [&](pqxx::connection& c) {
            pqxx::work w(c);
            w.exec_params(sql, args...);
            w.commit();
            return util::Result<bool>(true);
        });
        if (!r) return r.error();
        return util::ok();
    }

    // Connections open now (idle and in use).
    int open_connections() const;

    // A connection of its own, outside the bound, for a session-level lock held while its
    // holder goes on using the pool.
    util::Result<std::unique_ptr<pqxx::connection>> connect_apart() const;

private:
    PgPool(std::string url, int size, std::chrono::milliseconds wait)
        : url_(std::move(url)), size_(size), wait_(wait) {}
    util::Result<std::unique_ptr<pqxx::connection>> acquire();
    void release(std::unique_ptr<pqxx::connection> c);
    void drop_if_broken(std::unique_ptr<pqxx::connection> c);
    // 5 ms, 10 ms, 20 ms ... times a random factor from 0.5 to 1.5, so the transactions that
    // collided do not meet again in step.
    static void pause_before_retry(int attempt);

    const std::string url_;
    const int size_;
    const std::chrono::milliseconds wait_;
    mutable std::mutex mu_;
    std::condition_variable freed_;
    std::vector<std::unique_ptr<pqxx::connection>> idle_;
    int open_ = 0;
};

// A field's value, NULL as empty or 0.
inline std::string pg_text(const pqxx::field& f) { return f.is_null() ? std::string() : f.as<std::string>(); }
inline int64_t pg_num(const pqxx::field& f) { return f.is_null() ? 0 : f.as<int64_t>(); }

// Microseconds since the epoch <-> time points, the form timestamps cross the wire in.
std::chrono::system_clock::time_point pg_time(int64_t micros);
int64_t pg_micros(std::chrono::system_clock::time_point t);
// The SQL of parameter $n (microseconds since the epoch) as a timestamp, and of a timestamp
// column as microseconds since the epoch.
std::string pg_at(int n);
std::string pg_micros_of(const std::string& column);

}  // namespace storage
