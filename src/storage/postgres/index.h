// The file index and the session store in PostgreSQL, over a shared connection pool.
#pragma once

#include <memory>
#include <string>

#include "storage/file_index.h"
#include "storage/session_store.h"
#include "storage/transcoding_index.h"

namespace storage {

class PgPool;

std::unique_ptr<FileIndex> new_pg_file_index(std::shared_ptr<PgPool> pool);
std::shared_ptr<SessionStore> new_pg_session_store(std::shared_ptr<PgPool> pool);
// Rows written through it name owner, the process's own lasting id.
std::unique_ptr<TranscodingIndex> new_pg_transcoding_index(std::shared_ptr<PgPool> pool, std::string owner);

}  // namespace storage
