// The metadata database: its directory, the schema set-up and the migrations.
#include <cerrno>
#include <cstring>
#include <string>

#include "config/config.h"
#include "log/log.h"
#include "storage/admin_store.h"
#include "storage/local/fs.h"
#include "storage/sqlite/db.h"
#include "storage/storage.h"

namespace storage {
namespace {

// One record per (content, owner).
constexpr const char* kCreateFiles = R"(CREATE TABLE IF NOT EXISTS files (
        hash TEXT NOT NULL,
        original_name TEXT NOT NULL,
        size INTEGER NOT NULL,
        chunk_count INTEGER NOT NULL,
        content_type TEXT,
        storage_type TEXT DEFAULT 'torrent',
        owner_pubkey TEXT NOT NULL DEFAULT '',
        access_level TEXT DEFAULT 'public',
        info_hash TEXT,
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
        access_count INTEGER DEFAULT 0,
        last_access DATETIME DEFAULT CURRENT_TIMESTAMP,
        nip71_event_id TEXT,
        nip35_event_id TEXT,
        PRIMARY KEY (hash, owner_pubkey),
        FOREIGN KEY (owner_pubkey) REFERENCES users(pubkey)
    ))";

constexpr const char* kTables[] = {
    kCreateFiles,
    R"(CREATE TABLE IF NOT EXISTS chunks (
        file_hash TEXT NOT NULL,
        chunk_index INTEGER NOT NULL,
        chunk_hash TEXT NOT NULL,
        size INTEGER NOT NULL,
        offset INTEGER NOT NULL,
        PRIMARY KEY (file_hash, chunk_index),
        FOREIGN KEY (file_hash) REFERENCES files(hash)
    ))",
    R"(CREATE TABLE IF NOT EXISTS blobs (
        hash TEXT PRIMARY KEY,
        size INTEGER NOT NULL,
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
        mime_type TEXT,
        access_count INTEGER DEFAULT 0,
        last_access DATETIME DEFAULT CURRENT_TIMESTAMP
    ))",
    // Content whose last reference a delete dropped, removed by the sweeper after a grace
    // period (only while other processes share the index).
    R"(CREATE TABLE IF NOT EXISTS pending_removals (
        kind TEXT NOT NULL,
        hash TEXT NOT NULL,
        released_at DATETIME DEFAULT CURRENT_TIMESTAMP,
        PRIMARY KEY (kind, hash)
    ))",
    R"(CREATE TABLE IF NOT EXISTS users (
        pubkey TEXT PRIMARY KEY,
        display_name TEXT,
        profile_image TEXT,
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
        last_login DATETIME DEFAULT CURRENT_TIMESTAMP,
        storage_used INTEGER DEFAULT 0,
        file_count INTEGER DEFAULT 0
    ))",
    R"(CREATE TABLE IF NOT EXISTS sessions (
        token TEXT PRIMARY KEY,
        pubkey TEXT NOT NULL,
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
        expires_at DATETIME NOT NULL,
        FOREIGN KEY (pubkey) REFERENCES users(pubkey)
    ))",
    R"(CREATE TABLE IF NOT EXISTS admin_actions (
        id INTEGER PRIMARY KEY,
        admin_pubkey TEXT NOT NULL,
        action_type TEXT NOT NULL,
        target_id TEXT,
        reason TEXT,
        timestamp DATETIME DEFAULT CURRENT_TIMESTAMP
    ))",
    R"(CREATE TABLE IF NOT EXISTS banned_users (
        pubkey TEXT PRIMARY KEY,
        banned_by TEXT NOT NULL,
        reason TEXT,
        banned_at DATETIME DEFAULT CURRENT_TIMESTAMP
    ))",
    R"(CREATE TABLE IF NOT EXISTS content_reports (
        id INTEGER PRIMARY KEY,
        file_hash TEXT NOT NULL,
        reporter_pubkey TEXT,
        reason TEXT,
        status TEXT DEFAULT 'pending',
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
        FOREIGN KEY (file_hash) REFERENCES files(hash)
    ))",
};

constexpr const char* kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_pending_removals_released_at ON pending_removals(released_at)",
    "CREATE INDEX IF NOT EXISTS idx_files_created_at ON files(created_at)",
    "CREATE INDEX IF NOT EXISTS idx_files_owner_pubkey ON files(owner_pubkey)",
    "CREATE INDEX IF NOT EXISTS idx_files_storage_type ON files(storage_type)",
    "CREATE INDEX IF NOT EXISTS idx_files_access_level ON files(access_level)",
    "CREATE INDEX IF NOT EXISTS idx_files_size ON files(size)",
    "CREATE INDEX IF NOT EXISTS idx_files_last_access ON files(last_access)",
    "CREATE INDEX IF NOT EXISTS idx_files_owner_created ON files(owner_pubkey, created_at)",
    "CREATE INDEX IF NOT EXISTS idx_blobs_created_at ON blobs(created_at)",
    "CREATE INDEX IF NOT EXISTS idx_blobs_size ON blobs(size)",
    "CREATE INDEX IF NOT EXISTS idx_blobs_mime_type ON blobs(mime_type)",
    "CREATE INDEX IF NOT EXISTS idx_chunks_file_hash ON chunks(file_hash)",
    "CREATE INDEX IF NOT EXISTS idx_chunks_chunk_hash ON chunks(chunk_hash)",
    "CREATE INDEX IF NOT EXISTS idx_sessions_pubkey ON sessions(pubkey)",
    "CREATE INDEX IF NOT EXISTS idx_sessions_expires_at ON sessions(expires_at)",
    "CREATE INDEX IF NOT EXISTS idx_sessions_created_at ON sessions(created_at)",
    "CREATE INDEX IF NOT EXISTS idx_users_created_at ON users(created_at)",
    "CREATE INDEX IF NOT EXISTS idx_users_last_login ON users(last_login)",
    "CREATE INDEX IF NOT EXISTS idx_admin_actions_timestamp ON admin_actions(timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_admin_actions_admin_pubkey ON admin_actions(admin_pubkey)",
    "CREATE INDEX IF NOT EXISTS idx_admin_actions_action_type ON admin_actions(action_type)",
    "CREATE INDEX IF NOT EXISTS idx_banned_users_banned_at ON banned_users(banned_at)",
    "CREATE INDEX IF NOT EXISTS idx_banned_users_banned_by ON banned_users(banned_by)",
    "CREATE INDEX IF NOT EXISTS idx_content_reports_status ON content_reports(status)",
    "CREATE INDEX IF NOT EXISTS idx_content_reports_file_hash ON content_reports(file_hash)",
    "CREATE INDEX IF NOT EXISTS idx_content_reports_created_at ON content_reports(created_at)",
};

bool isColumnExistsError(const util::Error& e) {
    return e.contains("duplicate column name") || e.contains("column already exists");
}

struct AddColumn {
    std::string sql;
    const char* failure;
};

// Tables, then the columns older databases lack, then the indexes: an index on a column a
// legacy table does not have yet would fail the whole set-up.
util::Status initializeSchema(DB& db, const config::Config& cfg) {
    for (const char* sql : kTables)
        if (auto s = db.exec(sql); !s) return util::wrap("failed to execute schema query", s.error());

    // A limit that does not parse gives 0, as the configuration documents.
    auto limit = cfg.GetDefaultUserStorageLimitBytes();
    const int64_t default_limit = limit ? *limit : 0;

    const AddColumn columns[] = {
        {"ALTER TABLE files ADD COLUMN storage_type TEXT DEFAULT 'torrent'", "failed to add storage_type column"},
        {"ALTER TABLE files ADD COLUMN owner_pubkey TEXT", "failed to add owner_pubkey column"},
        {"ALTER TABLE files ADD COLUMN access_level TEXT DEFAULT 'public'", "failed to add access_level column"},
        {"ALTER TABLE users ADD COLUMN storage_limit INTEGER DEFAULT " + std::to_string(default_limit),
         "failed to add storage_limit column"},
        {"ALTER TABLE users ADD COLUMN account_tier TEXT DEFAULT 'free'", "failed to add account_tier column"},
        {"ALTER TABLE users ADD COLUMN subscription_expires DATETIME", "failed to add subscription_expires column"},
    };
    for (const auto& c : columns) {
        auto s = db.exec(c.sql);
        if (!s && !isColumnExistsError(s.error())) return util::wrap(c.failure, s.error());
    }
    for (const char* sql : kIndexes)
        if (auto s = db.exec(sql); !s) return util::wrap("failed to execute schema query", s.error());

    for (const char* sql : {"CREATE INDEX IF NOT EXISTS idx_users_storage_used ON users(storage_used)",
                            "CREATE INDEX IF NOT EXISTS idx_users_account_tier ON users(account_tier)"})
        if (auto s = db.exec(sql); !s) logx::logf("Warning: failed to create index: {}", s.error().message());
    return util::ok();
}

util::Result<bool> has_files_column(DB& db, std::string_view column) {
    auto row = db.query_row("SELECT COUNT(*) > 0 FROM pragma_table_info('files') WHERE name = ?", column);
    if (!row) return row.error();
    return row->has_value() && (*row)->int64(0) != 0;
}

// quiet: the table was made just now, so nothing was migrated that an operator should hear of.
util::Status add_files_column(DB& db, std::string_view column, bool quiet) {
    auto s = db.exec("ALTER TABLE files ADD COLUMN " + std::string(column) + " TEXT");
    if (!s) return util::wrap("failed to add " + std::string(column) + " column", s.error());
    if (!quiet) logx::logf("Added {} column to files table", column);
    return util::ok();
}

// Databases that keyed files by hash alone get the table keyed by (hash, owner): each row
// becomes its owner's record. The new table takes the old one's name (a rename of the old one
// would carry the chunks table's reference along), and the indexes go with the old table.
util::Status record_per_owner(DB& db) {
    auto keys = db.query_row("SELECT COUNT(*) FROM pragma_table_info('files') WHERE pk > 0");
    if (!keys) return util::wrap("failed to check files key", keys.error());
    if (*keys && (*keys)->int64(0) != 1) return util::ok();
    const std::string columns =
        "hash, original_name, size, chunk_count, content_type, storage_type, %, access_level, info_hash, "
        "created_at, access_count, last_access, nip71_event_id, nip35_event_id";
    auto with_owner = [&](std::string_view owner) {
        std::string c = columns;
        return c.replace(c.find('%'), 1, owner);
    };
    std::string create = kCreateFiles;
    create.replace(create.find("files ("), 5, "files_per_owner");
    const std::string steps[] = {
        create,
        "INSERT INTO files_per_owner (rowid, " + with_owner("owner_pubkey") + ") SELECT rowid, " +
            with_owner("COALESCE(owner_pubkey, '')") + " FROM files",
        "DROP TABLE files",
        "ALTER TABLE files_per_owner RENAME TO files",
    };
    auto tx = db.begin(DB::Mode::immediate);
    auto fail = [](const util::Error& e) { return util::wrap("failed to keep a record per owner", e); };
    if (!tx) return fail(tx.error());
    for (const auto& sql : steps)
        if (auto s = tx->exec(sql); !s) return fail(s.error());
    for (const char* sql : kIndexes)
        if (auto s = tx->exec(sql); !s) return fail(s.error());
    if (auto s = tx->commit(); !s) return fail(s.error());
    logx::logf("Files table now keeps one record per owner");
    return util::ok();
}

util::Status runMigrations(DB& db, bool fresh) {
    auto info = has_files_column(db, "info_hash");
    if (!info) return util::wrap("failed to check info_hash column", info.error());
    if (!*info)
        if (auto s = add_files_column(db, "info_hash", fresh); !s) return s;

    auto nip71 = has_files_column(db, "nip71_event_id");
    if (!nip71) return util::wrap("failed to check nip71_event_id column", nip71.error());
    auto nip35 = has_files_column(db, "nip35_event_id");
    if (!nip35) return util::wrap("failed to check nip35_event_id column", nip35.error());
    if (!*nip71)
        if (auto s = add_files_column(db, "nip71_event_id", fresh); !s) return s;
    if (!*nip35)
        if (auto s = add_files_column(db, "nip35_event_id", fresh); !s) return s;
    return record_per_owner(db);
}

}  // namespace

util::Result<std::shared_ptr<DB>> open_metadata_db(const std::string& db_path, const config::Config& cfg) {
    if (auto s = fs::make_dirs(fs::parent_dir(db_path)); !s)
        return util::wrap("failed to create database directory", s.error());
    auto db = DB::open(db_path);
    if (!db) return util::wrap("failed to open database", db.error());
    auto existing = (*db)->query_row("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'files'");
    if (!existing) return util::wrap("failed to open database", existing.error());
    const bool fresh = !existing->has_value() || (**existing).int64(0) == 0;
    if (auto s = initializeSchema(**db, cfg); !s) return util::wrap("failed to initialize database schema", s.error());
    if (auto s = runMigrations(**db, fresh); !s) return util::wrap("failed to run migrations", s.error());
    return db;
}

}  // namespace storage
