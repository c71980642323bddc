// A thin RAII layer over SQLite, safe for concurrent use: every call borrows a connection
// from a pool (WAL journal, 5-second busy wait, foreign keys off), parameters are always
// bound, never formatted into SQL, and prepared statements are cached per connection.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"

namespace config {
struct Config;
}

struct sqlite3;

namespace storage {

// One bound parameter or column value.
using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;

// Implicit conversions so parameters read naturally: db.exec(sql, hash, size, nullptr).
struct Param {
    Value v;
    Param(std::nullptr_t) : v(nullptr) {}
    template <std::integral I>
    Param(I i) : v(static_cast<int64_t>(i)) {}
    Param(double d) : v(d) {}
    Param(std::string s) : v(std::move(s)) {}
    Param(std::string_view s) : v(std::string(s)) {}
    Param(const char* s) : v(std::string(s)) {}
    template <class T>
    Param(const std::optional<T>& o) : v(o ? Param(*o).v : Value(nullptr)) {}
};

using TimePoint = std::chrono::system_clock::time_point;

// Parses SQLite's "YYYY-MM-DD HH:MM:SS[.fff]" UTC text (a 'T' separator and a trailing 'Z'
// are accepted too); std::nullopt for anything else.
std::optional<TimePoint> parse_time(std::string_view text);
// The same form, UTC, whole seconds; what CURRENT_TIMESTAMP writes.
std::string format_time(TimePoint t);

// One result row. Getters convert like SQLite does; a NULL reads as 0, 0.0, "" or the epoch.
class Row {
public:
    Row() = default;
    explicit Row(std::vector<Value> values) : values_(std::move(values)) {}

    std::size_t size() const { return values_.size(); }
    bool is_null(std::size_t i) const;
    int64_t int64(std::size_t i) const;
    double real(std::size_t i) const;
    std::string text(std::size_t i) const;
    std::optional<std::string> opt_text(std::size_t i) const;  // nullopt for NULL
    TimePoint time(std::size_t i) const;                       // text, or Unix seconds
    const Value& value(std::size_t i) const { return values_.at(i); }

private:
    std::vector<Value> values_;
};

namespace detail {
class Conn;
class Pool;
// Returns the connection to its pool when it goes away.
struct ConnRelease {
    std::shared_ptr<Pool> pool;
    void operator()(Conn* c) const;
};
using Lease = std::unique_ptr<Conn, ConnRelease>;

util::Status exec(Conn& c, std::string_view sql, std::span<const Param> params);
util::Result<int64_t> changes(Conn& c, std::string_view sql, std::span<const Param> params);
util::Result<int64_t> insert(Conn& c, std::string_view sql, std::span<const Param> params);
util::Result<std::optional<Row>> query_row(Conn& c, std::string_view sql, std::span<const Param> params);
util::Result<std::vector<Row>> query(Conn& c, std::string_view sql, std::span<const Param> params);
}  // namespace detail

// The statement-running methods shared by DB (each call on any free connection) and Tx
// (every call on the transaction's connection). Several statements separated by ';' are
// allowed in exec when there are no parameters.
template <class Self>
class Runner {
public:
    template <class... A>
    util::Status exec(std::string_view sql, const A&... a) {
        const Param p[] = {Param(a)..., Param(nullptr)};
        return self().with(
            [&](detail::Conn& c) { return detail::exec(c, sql, std::span<const Param>(p, sizeof...(A))); });
    }
    // Rows changed by an INSERT, UPDATE or DELETE.
    template <class... A>
    util::Result<int64_t> changes(std::string_view sql, const A&... a) {
        const Param p[] = {Param(a)..., Param(nullptr)};
        return self().with(
            [&](detail::Conn& c) { return detail::changes(c, sql, std::span<const Param>(p, sizeof...(A))); });
    }
    // Rowid of the inserted row.
    template <class... A>
    util::Result<int64_t> insert(std::string_view sql, const A&... a) {
        const Param p[] = {Param(a)..., Param(nullptr)};
        return self().with(
            [&](detail::Conn& c) { return detail::insert(c, sql, std::span<const Param>(p, sizeof...(A))); });
    }
    // First row, std::nullopt when there is none.
    template <class... A>
    util::Result<std::optional<Row>> query_row(std::string_view sql, const A&... a) {
        const Param p[] = {Param(a)..., Param(nullptr)};
        return self().with(
            [&](detail::Conn& c) { return detail::query_row(c, sql, std::span<const Param>(p, sizeof...(A))); });
    }
    template <class... A>
    util::Result<std::vector<Row>> query(std::string_view sql, const A&... a) {
        const Param p[] = {Param(a)..., Param(nullptr)};
        return self().with(
            [&](detail::Conn& c) { return detail::query(c, sql, std::span<const Param>(p, sizeof...(A))); });
    }

private:
    Self& self() { return static_cast<Self&>(*this); }
};

// A transaction on one connection; rolled back on destruction unless committed.
class Tx : public Runner<Tx> {
public:
    Tx(Tx&&) noexcept = default;
    Tx& operator=(Tx&&) noexcept;
    ~Tx();

    util::Status commit();
    util::Status rollback();  // no-op once finished

private:
    friend class DB;
    friend class Runner<Tx>;
    explicit Tx(detail::Lease lease) : lease_(std::move(lease)) {}
    template <class F>
    auto with(F&& f) -> decltype(f(std::declval<detail::Conn&>())) {
        if (!lease_) return util::Error("transaction has already been committed or rolled back");
        return f(*lease_);
    }

    detail::Lease lease_;
};

class DB : public Runner<DB>, public std::enable_shared_from_this<DB> {
public:
    // Opens (creating when missing, read-write) the database file at path.
    static util::Result<std::shared_ptr<DB>> open(const std::string& path);
    ~DB();
    DB(const DB&) = delete;
    DB& operator=(const DB&) = delete;

    // BEGIN IMMEDIATE takes the write lock at once; use it for transactions that write,
    // since two deferred transactions that both upgrade fail with "database is locked".
    enum class Mode { deferred, immediate };
    util::Result<Tx> begin(Mode mode = Mode::deferred);

    // Closes every connection; later calls fail with "sql: database is closed".
    void close();

private:
    friend class Runner<DB>;
    explicit DB(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}
    util::Result<detail::Lease> acquire();
    template <class F>
    auto with(F&& f) -> decltype(f(std::declval<detail::Conn&>())) {
        auto lease = acquire();
        if (!lease) return lease.error();
        return f(**lease);
    }

    std::shared_ptr<detail::Pool> pool_;
};

// Opens the metadata database at path (creating its directory), sets up the schema and runs
// the migrations.
util::Result<std::shared_ptr<DB>> open_metadata_db(const std::string& db_path, const config::Config& cfg);

}  // namespace storage
