/*
 * Keeps DHT announces and known nodes in two SQLite tables and answers questions about the recent
 * ones. The tables must exist before the other methods run, which create_tables sees to. Most
 * calls are one statement on a pooled connection; record_nodes groups its upserts in a transaction
 * and counts runs four queries. Times are stored as UTC text in the form shared by format_time and
 * CURRENT_TIMESTAMP, so comparing them as strings compares them by time.
 */
#include "storage/dht_index.h"

#include "storage/sqlite/db.h"
#include "storage/storage.h"

namespace storage {
namespace {

// Each table comes before the indexes on it. IF NOT EXISTS lets the list run again on an existing
// database, but a column changed here does not reach a table that is already there.
constexpr const char* kSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS dht_announces (
        info_hash TEXT PRIMARY KEY,
        port INTEGER NOT NULL,
        last_announce TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
        peer_count INTEGER DEFAULT 0,
        created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP))",
    R"(CREATE TABLE IF NOT EXISTS dht_nodes (
        node_id TEXT PRIMARY KEY,
        ip TEXT NOT NULL,
        port INTEGER NOT NULL,
        last_seen TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
        reputation INTEGER DEFAULT 0,
        first_seen TIMESTAMP DEFAULT CURRENT_TIMESTAMP))",
    "CREATE INDEX IF NOT EXISTS idx_dht_announces_last_announce ON dht_announces(last_announce)",
    "CREATE INDEX IF NOT EXISTS idx_dht_nodes_last_seen ON dht_nodes(last_seen)",
    "CREATE INDEX IF NOT EXISTS idx_dht_nodes_reputation ON dht_nodes(reputation)",
};

class SQLiteDHTIndex final : public DHTIndex {
public:
    explicit SQLiteDHTIndex(std::shared_ptr<DB> db) : db_(std::move(db)) {}

    util::Status create_tables() override {
        for (const char* sql : kSchema)
            if (auto s = db_->exec(sql); !s) return util::wrap("failed to create table", s.error());
        return util::ok();
    }

    util::Result<std::vector<std::string>> recent_announces() override {
        auto rows =
            db_->query("SELECT info_hash, port FROM dht_announces WHERE last_announce > datetime('now', '-1 day')");
        if (!rows) return rows.error();
        std::vector<std::string> out;
        for (const auto& r : *rows)
            if (r.size() >= 1 && !r.is_null(0)) out.push_back(r.text(0));
        return out;
    }

    util::Result<std::vector<DHTNodeRecord>> recent_nodes(std::chrono::seconds within, int limit) override {
        const std::string since = format_time(std::chrono::system_clock::now() - within);
        auto rows = db_->query(
            "SELECT node_id, ip, port, last_seen FROM dht_nodes WHERE last_seen > ? "
            "ORDER BY reputation DESC, last_seen DESC LIMIT ?",
            since, limit);
        if (!rows) return rows.error();
        std::vector<DHTNodeRecord> out;
        for (const auto& r : *rows) {
            // SQLite allows NULL in a TEXT PRIMARY KEY, hence the check on node_id. Rows are
            // skipped after LIMIT was applied, so fewer than limit records may come back.
            if (r.size() < 4 || r.is_null(0) || r.is_null(1)) continue;
            out.push_back({r.text(0), r.text(1), r.int64(2), r.time(3)});
        }
        return out;
    }

    // REPLACE deletes the old row and writes a new one, so the subselect, bound to the second
    // info_hash, has to carry peer_count over; COALESCE gives 0 on a first announce. created_at
    // starts anew each time.
    util::Status record_announce(const std::string& info_hash, int port) override {
        return db_->exec(
            "INSERT OR REPLACE INTO dht_announces (info_hash, port, last_announce, peer_count, created_at) "
            "VALUES (?, ?, CURRENT_TIMESTAMP, "
            "COALESCE((SELECT peer_count FROM dht_announces WHERE info_hash = ?), 0), CURRENT_TIMESTAMP)",
            info_hash, port, info_hash);
    }

    util::Status record_nodes(const std::vector<DHTNodeRecord>& nodes) override {
        if (nodes.empty()) return util::ok();
        auto tx = db_->begin(DB::Mode::immediate);
        if (!tx) return tx.error();
        for (const auto& n : nodes) {
            // The conflict branch leaves reputation and first_seen out, so a known node keeps
            // both.
            auto s = tx->exec(
                "INSERT INTO dht_nodes (node_id, ip, port, last_seen) VALUES (?, ?, ?, ?) "
                "ON CONFLICT(node_id) DO UPDATE SET ip = excluded.ip, port = excluded.port, "
                "last_seen = excluded.last_seen",
                n.NodeID, n.IP, n.Port, format_time(n.LastSeen));
            // Returning here destroys tx uncommitted, so one failing node undoes the whole batch.
            if (!s) return s;
        }
        return tx->commit();
    }

    util::Result<int64_t> delete_nodes_seen_before(TimePoint t) override {
        return db_->changes("DELETE FROM dht_nodes WHERE last_seen < ?", format_time(t));
    }

    util::Result<int64_t> delete_announces_before(TimePoint t) override {
        return db_->changes("DELETE FROM dht_announces WHERE last_announce < ?", format_time(t));
    }

    DHTCounts counts() override {
        auto count = [&](const char* sql) -> int64_t {
            auto r = db_->query_row(sql);
            // A failed query counts as 0, since DHTCounts is returned without an error.
            return r && *r ? (*r)->int64(0) : 0;
        };
        DHTCounts c;
        c.total_announces = count("SELECT COUNT(*) FROM dht_announces");
        c.recent_announces =
            count("SELECT COUNT(*) FROM dht_announces WHERE last_announce > datetime('now', '-1 hour')");
        c.total_nodes = count("SELECT COUNT(*) FROM dht_nodes");
        c.active_nodes = count("SELECT COUNT(*) FROM dht_nodes WHERE last_seen > datetime('now', '-1 hour')");
        return c;
    }

private:
    std::shared_ptr<DB> db_;
};

}  // namespace

std::unique_ptr<DHTIndex> new_dht_index(std::shared_ptr<DB> db) {
    return std::make_unique<SQLiteDHTIndex>(std::move(db));
}

std::unique_ptr<DHTIndex> new_dht_index(Backend& backend) { return new_dht_index(backend.GetDB()); }

}  // namespace storage
