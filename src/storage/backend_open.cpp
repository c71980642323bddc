// Chooses and opens the content store and the metadata stores; owns the backend's life cycle.
#include "storage/backend_open.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "crypto/hash.h"
#include "storage/admin_store.h"
#include "storage/cache/content_cache.h"
#include "storage/io_pool.h"
#include "storage/local/fs.h"
#include "storage/postgres/index.h"
#include "storage/postgres/pool.h"
#include "storage/s3/client.h"
#include "storage/s3/content_store.h"
#include "storage/sqlite/db.h"
#include "storage/transcoding_index.h"

namespace storage {

namespace {

// The process's lasting id among those that share the database: made once, at random, and
// kept in its data directory, so a restart finds the rows its earlier run left.
util::Result<std::string> process_id(const std::string& data_dir) {
    const std::string path = fs::join(data_dir, "process-id");
    auto read = [&]() -> std::optional<std::string> {
        std::ifstream in(path);
        std::string id;
        // Reads one word and accepts it only as 32 lowercase hex digits; a missing, empty or
        // cut-off file counts as no id.
        if (in >> id && crypto::is_lower_hex(id, 32)) return id;
        return std::nullopt;
    };
    if (auto id = read()) return *id;
    if (auto s = fs::make_dirs(data_dir); !s) return s.error();
    // 16 random bytes print as 32 hex digits, the length read() requires.
    const std::string id = crypto::to_hex(crypto::random_bytes(16));
    const std::string tmp = path + ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << id << "\n";
        // Flushed here so that a write error, such as a full disk, shows before the file gets its
        // final name.
        if (!out.flush()) return util::Error("failed to write " + tmp);
    }
    // Linked rather than renamed: a process starting at the same moment keeps the id it read.
    if (::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        // Saved first, because unlink may overwrite errno.
        const int err = errno;
        ::unlink(tmp.c_str());
        return fs::errno_error("link", path, err);
    }
    ::unlink(tmp.c_str());
    // Read back instead of returning id: when link met EEXIST, the file holds another process's id
    // and that one counts. An existing file that does not parse is not replaced; it ends in the
    // error below.
    if (auto kept = read()) return *kept;
    return util::Error("unreadable process id in " + path);
}

}  // namespace

// The all-local case: content in two directories, and one SQLite database shared by the file
// index, the sessions and, through make(), the administration store.
util::Result<std::shared_ptr<Backend>> NewBackend(const std::string& db_path, const std::string& chunk_dir,
                                                  const std::string& blob_dir, int64_t chunk_size,
                                                  const config::Config& cfg) {
    if (chunk_size <= 0)
        return util::Error(util::Errc::invalid, "chunk size must be positive: " + std::to_string(chunk_size));
    auto content = new_local_content_store(blob_dir, chunk_dir);
    if (!content) return content.error();
    auto db = open_metadata_db(db_path, cfg);
    if (!db) return db.error();
    std::shared_ptr<DB> opened = *db;
    auto index = new_sqlite_file_index(opened);
    auto sessions = new_sqlite_session_store(opened);
    return Backend::make(std::move(*content), std::move(index), std::move(sessions), chunk_size, std::move(opened));
}

std::shared_ptr<Backend> Backend::make(std::unique_ptr<ContentStore> content, std::unique_ptr<FileIndex> index,
                                       std::shared_ptr<SessionStore> sessions, int64_t chunk_size,
                                       std::shared_ptr<DB> db, std::shared_ptr<AdminStore> admin,
                                       std::shared_ptr<IoPool> io) {
    // Callers that pass no admin store get one over the local database. This has to come before db
    // is moved into the backend below.
    if (!admin && db) admin = new_sqlite_admin_store(db);
    if (!io) io = std::make_shared<IoPool>(IoPool::kDefaultThreads);
    return std::shared_ptr<Backend>(new Backend(std::move(content), std::move(index), std::move(sessions), chunk_size,
                                                std::move(db), std::move(admin), std::move(io)));
}

// Runs Close() again after an explicit one, so each step in it has to bear being repeated.
Backend::~Backend() { (void)Close(); }

util::Status Backend::Close() {
    // Stopped before the database closes, so the last gathered counts can still be written.
    accesses_.stop();
    if (db_) db_->close();
    return util::ok();
}

// Only what the client needs to reach the bucket; prefix, part size and staging grace go to the
// content store in open_backend.
S3Options s3_options_from(const config::S3Config& c) {
    S3Options o;
    o.endpoint = c.endpoint;
    o.region = c.region;
    o.bucket = c.bucket;
    o.access_key = c.access_key;
    o.secret_key = c.secret_key;
    o.path_style = c.path_style;
    return o;
}

// Builds the content store first, then the metadata stores, and joins them in Backend::make. The
// first step that fails ends the opening, and what was built so far is released by its owners.
util::Result<std::shared_ptr<Backend>> open_backend(const config::Config& cfg) {
    const auto& st = cfg.storage;
    // NewBackend checks the chunk size itself; the other combinations are checked just below,
    // before any service is contacted.
    if (st.backend == config::ContentBackend::local && st.metadata == config::MetadataStore::sqlite)
        return NewBackend(st.metadata_db, st.chunk_storage, st.blob_storage, st.chunk_size, cfg);
    if (st.chunk_size <= 0)
        return util::Error(util::Errc::invalid, "chunk size must be positive: " + std::to_string(st.chunk_size));

    // One pool for the store's reads ahead and parts and the backend's publishing ahead.
    auto io = std::make_shared<IoPool>(IoPool::kDefaultThreads);
    std::unique_ptr<ContentStore> content;
    if (st.backend == config::ContentBackend::s3) {
        // The staging grace is rounded up to whole seconds, so 1.5 s becomes 2 s and is never
        // shorter than configured.
        S3Options o = s3_options_from(st.s3);
        // Staging a writer that died left behind is removed by the sweeper every process runs.
        auto s3 = new_s3_content_store(std::make_shared<S3Client>(std::move(o)),
                                       {.prefix = st.s3.prefix,
                                        .copy_part_size = st.s3.copy_part_size,
                                        .staging_grace = std::chrono::ceil<std::chrono::seconds>(st.staging_grace)},
                                       io);
        if (!s3) return s3.error();
        content = std::move(*s3);
        auto cache_bytes = cfg.cache_max_bytes();
        if (!cache_bytes) return util::wrap("storage.cache.max_bytes", cache_bytes.error());
        // A limit of 0 turns the cache off and leaves the S3 store to be used directly.
        if (*cache_bytes > 0) {
            auto cached =
                new_cached_content_store(std::move(content), {.dir = cfg.cache_dir(), .max_bytes = *cache_bytes});
            if (!cached) return util::wrap("content cache " + cfg.cache_dir(), cached.error());
            // The cache now owns the S3 store and takes its place, so the backend sees a single
            // content store either way.
            content = std::move(*cached);
        }
    } else {
        // Local content with SQLite metadata has already returned above, so this branch serves
        // local content with shared metadata.
        auto local = new_local_content_store(st.blob_storage, st.chunk_storage);
        if (!local) return local.error();
        content = std::move(*local);
    }

    // The process's own state (DHT announces) stays in the local database; the files, sessions,
    // administration tables and transcoding status are in PostgreSQL when it is configured.
    auto db = open_metadata_db(st.metadata_db, cfg);
    if (!db) return db.error();
    std::unique_ptr<FileIndex> index;
    std::shared_ptr<SessionStore> sessions;
    // admin and transcoding stay empty with SQLite: make() then creates the admin store from the
    // local database, and the setter at the end is skipped.
    std::shared_ptr<AdminStore> admin;
    Backend::TranscodingIndexMaker transcoding;
    if (st.metadata == config::MetadataStore::postgres) {
        // One pool serves the index, sessions, administration and transcoding stores, so pool_size
        // bounds their connections together.
        auto pool = PgPool::open(st.postgres.url, static_cast<int>(st.postgres.pool_size));
        if (!pool) return util::wrap("metadata database (PostgreSQL)", pool.error());
        index = new_pg_file_index(*pool);
        sessions = new_pg_session_store(*pool);
        admin = new_pg_admin_store(*pool);
        // Needed only here, where several processes may keep transcoding rows in the same database
        // and each must recognise its own.
        auto owner = process_id(cfg.data_dir());
        if (!owner) return util::wrap("process id", owner.error());
        // Pool and owner are captured by value, because the maker outlives this function; each
        // call builds a new index over the same pool.
        transcoding = [pool = *pool, owner = *owner] { return new_pg_transcoding_index(pool, owner); };
    } else {
        index = new_sqlite_file_index(*db);
        sessions = new_sqlite_session_store(*db);
    }
    // The local database is handed over even when the metadata is in PostgreSQL, so Close() closes
    // it in both cases.
    auto backend = Backend::make(std::move(content), std::move(index), std::move(sessions), st.chunk_size, *db,
                                 std::move(admin), std::move(io));
    if (transcoding) backend->set_transcoding_index(std::move(transcoding));
    return backend;
}

}  // namespace storage
