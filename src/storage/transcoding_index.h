// The transcoding_status table: one row per file hash with the file's last transcoding status
// ("queued", "web_compatible", "completed", "failed") and, for a failure, its reason.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/result.h"

namespace storage {

class Backend;

class TranscodingIndex {
public:
    virtual ~TranscodingIndex() = default;

    // Creates the table when missing. Errors: "no database connection",
    // "failed to create transcoding_status table: <cause>".
    virtual util::Status init() = 0;
    // Insert-or-replace of the whole row, updated_at now; error_message is cleared.
    virtual util::Status set_status(const std::string& file_hash, const std::string& status) = 0;
    // The row as "failed" with the reason.
    virtual util::Status set_failed(const std::string& file_hash, const std::string& reason) = 0;
    // The row's status; nullopt without a row.
    virtual util::Result<std::optional<std::string>> Status(const std::string& file_hash) = 0;
    // The row's error_message ("" when none or no row).
    virtual util::Result<std::string> Error(const std::string& file_hash) = 0;
    // Rows left "queued" by a process that stopped before their jobs ended become "failed"
    // with this reason; the count changed.
    virtual util::Result<int64_t> fail_unfinished(const std::string& reason) = 0;
};

// The table in the database the backend's processes share (PostgreSQL), else in its
// process-local database (SQLite).
std::unique_ptr<TranscodingIndex> new_transcoding_index(Backend& backend);

}  // namespace storage
