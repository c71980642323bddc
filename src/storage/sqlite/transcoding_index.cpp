#include "storage/transcoding_index.h"

#include "storage/sqlite/db.h"
#include "storage/storage.h"

namespace storage {
namespace {

class SQLiteTranscodingIndex final : public TranscodingIndex {
public:
    explicit SQLiteTranscodingIndex(std::shared_ptr<DB> db) : db_(std::move(db)) {}

    util::Status init() override {
        if (!db_) return util::Error("no database connection");
        auto st = db_->exec(
            "CREATE TABLE IF NOT EXISTS transcoding_status ("
            " file_hash TEXT PRIMARY KEY,"
            " status TEXT NOT NULL,"
            " error_message TEXT,"
            " created_at DATETIME DEFAULT CURRENT_TIMESTAMP,"
            " updated_at DATETIME DEFAULT CURRENT_TIMESTAMP)");
        if (!st) return util::wrap("failed to create transcoding_status table", st.error());
        return util::ok();
    }

    util::Status set_status(const std::string& file_hash, const std::string& status) override {
        if (!db_) return util::Error("no database connection");
        return db_->exec(
            "INSERT OR REPLACE INTO transcoding_status (file_hash, status, updated_at) VALUES (?, ?, datetime('now'))",
            file_hash, status);
    }

    util::Status set_failed(const std::string& file_hash, const std::string& reason) override {
        if (!db_) return util::Error("no database connection");
        return db_->exec(
            "INSERT OR REPLACE INTO transcoding_status (file_hash, status, error_message, updated_at) "
            "VALUES (?, 'failed', ?, datetime('now'))",
            file_hash, reason);
    }

    util::Result<std::optional<std::string>> Status(const std::string& file_hash) override {
        if (!db_) return util::Error("no database connection");
        auto row = db_->query_row("SELECT status FROM transcoding_status WHERE file_hash = ?", file_hash);
        if (!row) return row.error();
        if (!*row) return std::optional<std::string>{};
        return std::optional<std::string>{(*row)->text(0)};
    }

    util::Result<std::string> Error(const std::string& file_hash) override {
        if (!db_) return util::Error("no database connection");
        auto row = db_->query_row("SELECT error_message FROM transcoding_status WHERE file_hash = ?", file_hash);
        if (!row) return row.error();
        return *row ? (*row)->text(0) : std::string();
    }

    util::Result<int64_t> fail_unfinished(const std::string& reason) override {
        if (!db_) return util::Error("no database connection");
        return db_->changes(
            "UPDATE transcoding_status SET status = 'failed', error_message = ?, updated_at = datetime('now') "
            "WHERE status = 'queued'",
            reason);
    }

private:
    std::shared_ptr<DB> db_;
};

}  // namespace

std::unique_ptr<TranscodingIndex> new_transcoding_index(Backend& backend) {
    if (const auto& shared = backend.transcoding_index()) return shared();
    return std::make_unique<SQLiteTranscodingIndex>(backend.GetDB());
}

}  // namespace storage
