// The transcoding_status table: one row per file hash with the file's last transcoding status
// ("queued", "web_compatible", "completed", "failed") and, for a failure, its reason.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "storage/db.h"
#include "util/result.h"

namespace storage {

class Backend;

class TranscodingIndex {
public:
    explicit TranscodingIndex(std::shared_ptr<DB> db) : db_(std::move(db)) {}

    // Creates the table when missing. Errors: "no database connection",
    // "failed to create transcoding_status table: %w".
    util::Status Init();
    // Insert-or-replace of the whole row, updated_at now; error_message is cleared.
    util::Status SetStatus(const std::string& file_hash, const std::string& status);
    // The row as "failed" with the reason.
    util::Status SetFailed(const std::string& file_hash, const std::string& reason);
    // The row's status; nullopt without a row.
    util::Result<std::optional<std::string>> Status(const std::string& file_hash);
    // The row's error_message ("" when none or no row).
    util::Result<std::string> Error(const std::string& file_hash);
    // Rows left "queued" by a process that stopped before their jobs ended become "failed"
    // with this reason; the count changed.
    util::Result<int64_t> FailUnfinished(const std::string& reason);

private:
    std::shared_ptr<DB> db_;
};

// The index over the backend's database.
std::unique_ptr<TranscodingIndex> NewTranscodingIndex(Backend& backend);

}  // namespace storage
