/*
 * Runs SQL on SQLite through a pool of connections and turns the results into owned values. A call
 * borrows a connection as a lease, takes a cached statement from it, binds the parameters, steps
 * through the rows and resets the statement; dropping the lease gives the connection back. A
 * transaction keeps its lease until commit or rollback, so its statements share one connection.
 * The pool's list of idle connections is the state shared between threads and is guarded by a
 * mutex, while a borrowed connection belongs to one holder at a time.
 */
#include "storage/sqlite/db.h"

#include <sqlite3.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <map>

#include "util/time_text.h"

namespace storage {
namespace detail {

// Limits the idle connections that are kept, not how many can be open at once.
constexpr std::size_t kMaxIdle = 16;
// A statement waits up to 5 seconds for a lock before it fails as busy.
constexpr int kBusyTimeoutMs = 5000;

// Owns a connection together with its prepared statements. It has no lock of its own, so two
// threads must not use it at once.
class Conn {
public:
    explicit Conn(sqlite3* db) : db_(db) {}
    // The handle may be null after a failed open; sqlite3_close_v2 accepts that.
    ~Conn() {
        for (auto& [sql, st] : cache_) sqlite3_finalize(st);
        sqlite3_close_v2(db_);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    sqlite3* handle() const { return db_; }
    // A broken uniqueness rule is Errc::exists; a lock not given in time Errc::busy.
    util::Error error() const {
        // Reads the connection's latest error, so it must be called before another call on the
        // handle replaces it. Extended codes keep the primary code in the low byte:
        // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY.
        const int rc = sqlite3_extended_errcode(db_);
        util::Errc code = util::Errc::unknown;
        if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY)
            code = util::Errc::exists;
        else if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED)
            code = util::Errc::busy;
        return util::Error(code, sqlite3_errmsg(db_));
    }

    // A cached statement, reset and with its bindings cleared.
    util::Result<sqlite3_stmt*> prepare(std::string_view sql) {
        // The transparent comparator finds the text without building a string. Entries stay until
        // the connection closes, so values belong in parameters: SQL with values written into it
        // would add a new entry each time.
        auto it = cache_.find(sql);
        if (it != cache_.end()) return it->second;
        sqlite3_stmt* st = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, &tail) !=
            SQLITE_OK)
            return error();
        // SQLite reports success with a null statement for text that holds only spaces or
        // comments.
        if (st == nullptr) return util::Error("empty statement");
        cache_.emplace(std::string(sql), st);
        return st;
    }

private:
    sqlite3* db_;
    std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

// Lends connections through take and receives them back through give. When none is idle, take
// opens another one instead of waiting.
class Pool {
public:
    explicit Pool(std::string path) : path_(std::move(path)) {}

    util::Result<std::unique_ptr<Conn>> take() {
        {
            // This scope ends before connect(), so opening a database file does not hold up other
            // threads. The connection returned last is lent first.
            std::lock_guard lock(mu_);
            if (closed_) return util::Error("sql: database is closed");
            if (!idle_.empty()) {
                auto c = std::move(idle_.back());
                idle_.pop_back();
                return c;
            }
        }
        return connect();
    }

    // Takes ownership of c. An open transaction is rolled back first, or the next borrower would
    // find itself inside it.
    void give(Conn* c) {
        std::unique_ptr<Conn> owned(c);
        if (!sqlite3_get_autocommit(c->handle())) sqlite3_exec(c->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        // The lock is declared after owned and so is released first; a connection that is not kept
        // is closed outside the mutex.
        std::lock_guard lock(mu_);
        if (!closed_ && idle_.size() < kMaxIdle) idle_.push_back(std::move(owned));
    }

    // Idle connections are closed after the lock is released, since doomed is declared before it.
    // Connections on loan keep working and are closed when they come back.
    void close() {
        std::vector<std::unique_ptr<Conn>> doomed;
        std::lock_guard lock(mu_);
        closed_ = true;
        doomed.swap(idle_);
    }

    util::Result<std::unique_ptr<Conn>> connect() {
        sqlite3* db = nullptr;
        // NOMUTEX turns off SQLite's own locking of the connection, which relies on the pool
        // lending it to one holder at a time.
        int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        auto conn = std::make_unique<Conn>(db);  // closes db on every path
        if (rc != SQLITE_OK) {
            // Without a handle there is no connection to ask for a message, so the text comes from
            // the result code.
            if (db == nullptr) return util::Error(sqlite3_errstr(rc));
            return conn->error();
        }
        sqlite3_extended_result_codes(db, 1);
        // Set before the setup script, so that its statements also wait for a lock.
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        // WAL lets readers run beside the one writer; synchronous FULL makes each commit
        // durable before the content files it releases are removed.
        const char* setup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=OFF;";
        if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) return conn->error();
        return conn;
    }

private:
    std::string path_;
    std::mutex mu_;
    bool closed_ = false;
    std::vector<std::unique_ptr<Conn>> idle_;
};

// The deleter of a lease: it returns the connection to its pool, or closes it when there is none.
void ConnRelease::operator()(Conn* c) const {
    if (pool)
        pool->give(c);
    else
        delete c;
}

namespace {

// Resets the statement when the call ends, so the cached statement holds no lock.
struct Reset {
    sqlite3_stmt* st;
    ~Reset() {
        sqlite3_reset(st);
        // sqlite3_reset keeps the bound values, so they are cleared separately.
        sqlite3_clear_bindings(st);
    }
};

util::Status bind(Conn& c, sqlite3_stmt* st, std::span<const Param> params) {
    int want = sqlite3_bind_parameter_count(st);
    // SQLite would silently treat a missing argument as NULL, so a wrong count is refused before
    // anything runs.
    if (static_cast<std::size_t>(want) != params.size())
        return util::Error("sql: expected " + std::to_string(want) + " arguments, got " +
                           std::to_string(params.size()));
    for (std::size_t i = 0; i < params.size(); ++i) {
        int idx = static_cast<int>(i) + 1;
        // Parameter numbers start at 1. SQLITE_TRANSIENT makes SQLite copy the text, so the
        // caller's buffer need not outlive this call.
        int rc = std::visit(
            [&](const auto& v) -> int {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::nullptr_t>)
                    return sqlite3_bind_null(st, idx);
                else if constexpr (std::is_same_v<T, int64_t>)
                    return sqlite3_bind_int64(st, idx, v);
                else if constexpr (std::is_same_v<T, double>)
                    return sqlite3_bind_double(st, idx, v);
                else
                    return sqlite3_bind_text64(st, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            },
            params[i].v);
        if (rc != SQLITE_OK) return c.error();
    }
    return util::ok();
}

// Copies each column, because SQLite's pointers are valid only until the next step or reset.
Row read_row(sqlite3_stmt* st) {
    int n = sqlite3_column_count(st);
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        switch (sqlite3_column_type(st, i)) {
            case SQLITE_NULL:
                values.emplace_back(nullptr);
                break;
            case SQLITE_INTEGER:
                values.emplace_back(static_cast<int64_t>(sqlite3_column_int64(st, i)));
                break;
            case SQLITE_FLOAT:
                values.emplace_back(sqlite3_column_double(st, i));
                break;
            default: {
                // The text is fetched before its length, since the conversion to text can change
                // the byte count. Blobs take this path too.
                auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
                auto len = static_cast<std::size_t>(sqlite3_column_bytes(st, i));
                values.emplace_back(std::string(p ? p : "", p ? len : 0));
            }
        }
    }
    return Row(std::move(values));
}

// Runs a statement to completion, handing each row to on_row.
template <class F>
util::Status run(Conn& c, std::string_view sql, std::span<const Param> params, F&& on_row) {
    auto st = c.prepare(sql);
    if (!st) return st.error();
    Reset reset{*st};
    if (auto s = bind(c, *st, params); !s) return s;
    for (;;) {
        int rc = sqlite3_step(*st);
        if (rc == SQLITE_DONE) return util::ok();
        // The error is built before reset is destroyed, while the connection still holds the code
        // of the failed step.
        if (rc != SQLITE_ROW) return c.error();
        // A callback that returns false stops early, which counts as success.
        if (!on_row(*st)) return util::ok();
    }
}

}  // namespace

util::Status exec(Conn& c, std::string_view sql, std::span<const Param> params) {
    // Any semicolon selects the script path, even one at the end of a single statement; COMMIT
    // without one is prepared and cached.
    if (params.empty() && sql.find(';') != std::string_view::npos) {
        // Scripts (several statements) go through sqlite3_exec and are not cached.
        std::string s(sql);
        if (sqlite3_exec(c.handle(), s.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return c.error();
        return util::ok();
    }
    return run(c, sql, params, [](sqlite3_stmt*) { return true; });
}

util::Result<int64_t> changes(Conn& c, std::string_view sql, std::span<const Param> params) {
    if (auto s = run(c, sql, params, [](sqlite3_stmt*) { return true; }); !s) return s.error();
    // SQLite counts the rows of the latest INSERT, UPDATE or DELETE on this connection, so sql has
    // to be one of these. A delete that matches nothing gives 0.
    return static_cast<int64_t>(sqlite3_changes64(c.handle()));
}

util::Result<int64_t> insert(Conn& c, std::string_view sql, std::span<const Param> params) {
    if (auto s = run(c, sql, params, [](sqlite3_stmt*) { return true; }); !s) return s.error();
    return static_cast<int64_t>(sqlite3_last_insert_rowid(c.handle()));
}

// Stops after the first row. No row is an empty optional, which callers must tell apart from an
// error.
util::Result<std::optional<Row>> query_row(Conn& c, std::string_view sql, std::span<const Param> params) {
    std::optional<Row> row;
    auto s = run(c, sql, params, [&](sqlite3_stmt* st) {
        row = read_row(st);
        return false;
    });
    if (!s) return s.error();
    return row;
}

util::Result<std::vector<Row>> query(Conn& c, std::string_view sql, std::span<const Param> params) {
    std::vector<Row> rows;
    auto s = run(c, sql, params, [&](sqlite3_stmt* st) {
        rows.push_back(read_row(st));
        return true;
    });
    if (!s) return s.error();
    return rows;
}

}  // namespace detail

// ---- time ----

std::optional<TimePoint> parse_time(std::string_view text) {
    int y, mo, d, h = 0, mi = 0, s = 0;
    char sep = ' ';
    int used = 0;
    std::string t(text);
    // %n is not counted by sscanf, so a full date and time gives 7. A bare date is accepted only
    // at exactly 10 characters and means midnight.
    if (std::sscanf(t.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s, &used) < 7) {
        if (t.size() == 10 && std::sscanf(t.c_str(), "%4d-%2d-%2d", &y, &mo, &d) == 3)
            used = 10;
        else
            return std::nullopt;
    }
    if (sep != ' ' && sep != 'T') return std::nullopt;
    auto fields = util::utc_time(y, mo, d, h, mi, s);
    if (!fields) return std::nullopt;
    TimePoint tp = *fields;
    std::string_view rest = text.substr(static_cast<std::size_t>(used));
    if (!rest.empty() && rest[0] == '.') {
        std::size_t i = 1;
        int64_t frac = 0, scale = 1;
        // Builds the fraction digit by digit: ".25" gives frac 25 and scale 100, so 25 *
        // 10,000,000 = 250,000,000 ns. Digits after the ninth are skipped, which keeps the numbers
        // in range.
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
            if (scale < 1'000'000'000) {
                frac = frac * 10 + (rest[i] - '0');
                scale *= 10;
            }
            ++i;
        }
        tp += std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(frac * (1'000'000'000 / scale)));
        rest = rest.substr(i);
    }
    // Only UTC is accepted; text with another offset is rejected, not converted.
    if (!rest.empty() && rest != "Z" && rest != "+00:00") return std::nullopt;
    return tp;
}

// Writes UTC to the second. The fields have fixed width and run from year to second, so for
// four-digit years comparing the texts in SQL also compares the times.
std::string format_time(TimePoint t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// ---- Row ----

bool Row::is_null(std::size_t i) const { return std::holds_alternative<std::nullptr_t>(values_.at(i)); }

// Converts leniently: 2.9 gives 2, the text "12abc" gives 12, and NULL or text without a leading
// number gives 0. An index out of range throws, from at().
int64_t Row::int64(std::size_t i) const {
    const Value& v = values_.at(i);
    if (auto p = std::get_if<int64_t>(&v)) return *p;
    if (auto p = std::get_if<double>(&v)) return static_cast<int64_t>(*p);
    if (auto p = std::get_if<std::string>(&v)) {
        int64_t out = 0;
        std::from_chars(p->data(), p->data() + p->size(), out);
        return out;
    }
    return 0;
}

double Row::real(std::size_t i) const {
    const Value& v = values_.at(i);
    if (auto p = std::get_if<double>(&v)) return *p;
    if (auto p = std::get_if<int64_t>(&v)) return static_cast<double>(*p);
    if (auto p = std::get_if<std::string>(&v)) return std::strtod(p->c_str(), nullptr);
    return 0;
}

// NULL becomes empty text here; use opt_text where the difference matters.
std::string Row::text(std::size_t i) const {
    const Value& v = values_.at(i);
    if (auto p = std::get_if<std::string>(&v)) return *p;
    if (auto p = std::get_if<int64_t>(&v)) return std::to_string(*p);
    if (auto p = std::get_if<double>(&v)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.15g", *p);
        return buf;
    }
    return {};
}

std::optional<std::string> Row::opt_text(std::size_t i) const {
    if (is_null(i)) return std::nullopt;
    return text(i);
}

// Integers are read as Unix seconds. NULL and unreadable text give the epoch, so a caller that
// must notice them has to test is_null or parse the text itself.
TimePoint Row::time(std::size_t i) const {
    const Value& v = values_.at(i);
    if (auto p = std::get_if<std::string>(&v)) return parse_time(*p).value_or(TimePoint{});
    if (auto p = std::get_if<int64_t>(&v)) return std::chrono::system_clock::from_time_t(*p);
    return TimePoint{};
}

// ---- Tx ----

Tx& Tx::operator=(Tx&& o) noexcept {
    // The transaction held so far is rolled back before the other one is taken over. The self-test
    // keeps a move onto itself from ending its own transaction.
    if (this != &o) {
        (void)rollback();
        lease_ = std::move(o.lease_);
    }
    return *this;
}

// Leaving a scope without commit undoes the work; after a commit there is no lease and this does
// nothing.
Tx::~Tx() { (void)rollback(); }

util::Status Tx::commit() {
    if (!lease_) return util::Error("sql: transaction has already been committed or rolled back");
    auto s = detail::exec(*lease_, "COMMIT", {});
    // A failed COMMIT, for example a busy one, can leave the transaction open, so it is rolled
    // back. The object is finished either way, and the caller has to begin a new transaction to
    // try again.
    if (!s) (void)rollback();
    lease_.reset();
    return s;
}

util::Status Tx::rollback() {
    if (!lease_) return util::ok();
    util::Status s;
    // SQLite ends a transaction by itself after some errors; a ROLLBACK would then fail, so it is
    // sent only while one is open.
    if (!sqlite3_get_autocommit(lease_->handle())) s = detail::exec(*lease_, "ROLLBACK", {});
    lease_.reset();
    return s;
}

// ---- DB ----

util::Result<std::shared_ptr<DB>> DB::open(const std::string& path) {
    auto pool = std::make_shared<detail::Pool>(path);
    auto first = pool->connect();  // fails early on a bad path and sets the WAL journal
    if (!first) return first.error();
    // The test connection goes into the pool and serves the first caller.
    pool->give(first->release());
    return std::shared_ptr<DB>(new DB(std::move(pool)));
}

// Leases hold the pool through a shared pointer, so one still in use can be returned after the DB
// is gone.
DB::~DB() { close(); }

void DB::close() { pool_->close(); }

util::Result<detail::Lease> DB::acquire() {
    auto c = pool_->take();
    if (!c) return c.error();
    return detail::Lease(c->release(), detail::ConnRelease{pool_});
}

util::Result<Tx> DB::begin(Mode mode) {
    auto lease = acquire();
    if (!lease) return lease.error();
    // Immediate mode asks for the write lock now and fails as busy if it is not granted in time.
    // Plain BEGIN takes no lock until a statement needs one. On failure the lease returns the
    // connection by itself.
    auto s = detail::exec(**lease, mode == Mode::immediate ? "BEGIN IMMEDIATE" : "BEGIN", {});
    if (!s) return s.error();
    return Tx(std::move(*lease));
}

}  // namespace storage
