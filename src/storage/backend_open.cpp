// Chooses and opens the content store and the metadata stores.
#include "storage/backend_open.h"

#include "storage/admin_store.h"
#include "storage/content_store_s3.h"
#include "storage/db.h"
#include "storage/pg_index.h"
#include "storage/pg_pool.h"
#include "storage/s3_client.h"

namespace storage {

util::Result<std::shared_ptr<Backend>> OpenBackend(const config::Config& cfg) {
    const auto& st = cfg.storage;
    if (st.backend == "local" && st.metadata == "sqlite")
        return NewBackend(st.metadata_db, st.chunk_storage, st.blob_storage, st.chunk_size, cfg);
    if (st.chunk_size <= 0)
        return util::Error(util::Errc::invalid, "chunk size must be positive: " + std::to_string(st.chunk_size));

    std::unique_ptr<ContentStore> content;
    if (st.backend == "s3") {
        S3Options o;
        o.endpoint = st.s3.endpoint;
        o.region = st.s3.region;
        o.bucket = st.s3.bucket;
        o.access_key = st.s3.access_key;
        o.secret_key = st.s3.secret_key;
        o.path_style = st.s3.path_style;
        // Staging a writer that died left behind is removed by the sweeper every process runs.
        auto s3 = NewS3ContentStore(
            std::make_shared<S3Client>(std::move(o)),
            {.prefix = st.s3.prefix,
             .staging_grace = std::chrono::ceil<std::chrono::seconds>(st.staging_grace)});
        if (!s3) return s3.error();
        content = std::move(*s3);
    } else {
        auto local = NewLocalContentStore(st.blob_storage, st.chunk_storage);
        if (!local) return local.error();
        content = std::move(*local);
    }

    // The process's own state (DHT announces, transcoding) stays in the local database; the
    // files, sessions and administration tables are in PostgreSQL when it is configured.
    auto db = OpenMetadataDB(st.metadata_db, cfg);
    if (!db) return db.error();
    std::unique_ptr<FileIndex> index;
    std::shared_ptr<SessionStore> sessions;
    std::shared_ptr<AdminStore> admin;
    if (st.metadata == "postgres") {
        auto pool = PgPool::Open(st.postgres.url, static_cast<int>(st.postgres.pool_size));
        if (!pool) return util::wrap("metadata database (PostgreSQL)", pool.error());
        index = NewPgFileIndex(*pool);
        sessions = NewPgSessionStore(*pool);
        admin = NewPgAdminStore(*pool);
    } else {
        index = NewSqliteFileIndex(*db);
        sessions = NewSqliteSessionStore(*db);
    }
    return Backend::Make(std::move(content), std::move(index), std::move(sessions), st.chunk_size, *db,
                         std::move(admin));
}

}  // namespace storage
