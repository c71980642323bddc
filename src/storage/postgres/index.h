// The file index and the session store in PostgreSQL, over a shared connection pool.
#pragma once

#include <memory>

#include "storage/file_index.h"
#include "storage/session_store.h"

namespace storage {

class PgPool;

std::unique_ptr<FileIndex> NewPgFileIndex(std::shared_ptr<PgPool> pool);
std::shared_ptr<SessionStore> NewPgSessionStore(std::shared_ptr<PgPool> pool);

}  // namespace storage
