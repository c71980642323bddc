// The transcoding status in PostgreSQL, where every process of a cluster reads it. A row names
// the process that wrote it last, so the start-up clean-up of one process fails only the jobs
// its own earlier run left queued, never those another process is running.
#include "storage/transcoding_index.h"
#include "storage/postgres/index.h"
#include "storage/postgres/pool.h"

namespace storage {
namespace {

// Keeps one row per file hash with the state of its transcoding job. set_status and set_failed
// insert the row or overwrite it and stamp it with this process's owner name, which
// fail_unfinished later matches to find its own queued jobs. init creates the table, so it has to
// succeed before the other methods are used on a new database.
class PgTranscodingIndex final : public TranscodingIndex {
public:
    // The owner name must stay the same across restarts of one process and differ between
    // processes, or fail_unfinished misses its own old jobs or fails those of others.
    PgTranscodingIndex(std::shared_ptr<PgPool> pool, std::string owner)
        : pool_(std::move(pool)), owner_(std::move(owner)) {}

    util::Status init() override {
        // The first run of a process creates the table; processes starting together may race
        // to it, and the loser's unique violation means it is there.
        auto st = pool_->write("failed to create transcoding_status table",
                               "CREATE TABLE IF NOT EXISTS transcoding_status ("
                               " file_hash TEXT PRIMARY KEY,"
                               " status TEXT NOT NULL,"
                               " error_message TEXT,"
                               " owner TEXT NOT NULL DEFAULT '',"
                               " created_at TIMESTAMPTZ NOT NULL DEFAULT now(),"
                               " updated_at TIMESTAMPTZ NOT NULL DEFAULT now())");
        // Errc::exists is the lost race and counts as success; other errors are returned. IF NOT
        // EXISTS leaves an existing table as it is, so a column added to the statement above does
        // not reach a database that already has the table.
        if (!st && st.error().code() != util::Errc::exists) return st;
        return util::ok();
    }

    // Clears error_message, so a job started again after a failure does not keep showing the old
    // reason. created_at stays that of the first insert.
    util::Status set_status(const std::string& file_hash, const std::string& status) override {
        return pool_->write("failed to set transcoding status",
                            "INSERT INTO transcoding_status (file_hash, status, owner) VALUES ($1, $2, $3) "
                            "ON CONFLICT (file_hash) DO UPDATE SET status = EXCLUDED.status, error_message = NULL, "
                            "owner = EXCLUDED.owner, updated_at = now()",
                            file_hash, status, owner_);
    }

    // Also works for a file with no row yet, which is then inserted as failed.
    util::Status set_failed(const std::string& file_hash, const std::string& reason) override {
        return pool_->write(
            "failed to set transcoding status",
            "INSERT INTO transcoding_status (file_hash, status, error_message, owner) "
            "VALUES ($1, 'failed', $2, $3) "
            "ON CONFLICT (file_hash) DO UPDATE SET status = 'failed', error_message = EXCLUDED.error_message, "
            "owner = EXCLUDED.owner, updated_at = now()",
            file_hash, reason, owner_);
    }

    util::Result<std::optional<std::string>> Status(const std::string& file_hash) override {
        return pool_->read<std::optional<std::string>>(
            "failed to get transcoding status", [&](pqxx::nontransaction& n) {
                auto r = n.exec_params("SELECT status FROM transcoding_status WHERE file_hash = $1", file_hash);
                return r.empty() ? std::optional<std::string>{} : std::optional(pg_text(r[0][0]));
            });
    }

    // Returns an empty string both when there is no row and when the row has no error message;
    // Status tells the two apart.
    util::Result<std::string> Error(const std::string& file_hash) override {
        return pool_->read<std::string>("failed to get transcoding error", [&](pqxx::nontransaction& n) {
            auto r = n.exec_params("SELECT error_message FROM transcoding_status WHERE file_hash = $1", file_hash);
            return r.empty() ? std::string() : pg_text(r[0][0]);
        });
    }

    // Call it before this process queues new work, since rows it has just queued match as well. It
    // uses run rather than write because the count of changed rows is needed; a second call finds
    // nothing queued and returns 0.
    util::Result<int64_t> fail_unfinished(const std::string& reason) override {
        return pool_->run<int64_t>("failed to fail unfinished transcoding jobs", [&](pqxx::connection& c) {
            pqxx::work w(c);
            auto r = w.exec_params(
                "UPDATE transcoding_status SET status = 'failed', error_message = $1, updated_at = now() "
                "WHERE status = 'queued' AND owner = $2",
                reason, owner_);
            // The count is returned only after the commit. If a statement throws, w is destroyed
            // uncommitted and rolls back, so a retry by run starts from unchanged rows.
            w.commit();
            return util::Result<int64_t>(static_cast<int64_t>(r.affected_rows()));
        });
    }

private:
    std::shared_ptr<PgPool> pool_;
    const std::string owner_;
};

}  // namespace

std::unique_ptr<TranscodingIndex> new_pg_transcoding_index(std::shared_ptr<PgPool> pool, std::string owner) {
    return std::make_unique<PgTranscodingIndex>(std::move(pool), std::move(owner));
}

}  // namespace storage
