// The connection pool and the PostgreSQL form of the metadata schema: the SQLite tables with
// their types mapped (INTEGER: BIGINT, DATETIME: TIMESTAMPTZ, BLOB: BYTEA). The SQLite
// database does not enforce its foreign keys, so they are left out here as well.
#include "storage/postgres/pool.h"

#include <random>
#include <thread>

namespace storage {

void PgPool::pause_before_retry(int attempt) {
    // One generator per thread, seeded on the thread's first use, needs no lock.
    thread_local std::minstd_rand rng(std::random_device{}());
    std::uniform_real_distribution<double> jitter(0.5, 1.5);
    const double ms = 5.0 * static_cast<double>(1 << std::min(attempt - 1, 6)) * jitter(rng);
    // Going through microseconds keeps the fraction: 2.5 ms becomes 2500, where whole milliseconds
    // would cut it to 2.
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(ms * 1000)));
}

namespace {

// PgPool::open runs the whole list in order at every start, so each statement must do no harm when
// repeated, and a table must come before its indexes and alterations. CREATE TABLE IF NOT EXISTS
// leaves an existing table as it is, so a new column needs its own ALTER. The key change on files
// acts only while the primary key has one column; once it has two, the block does nothing. In the
// unique index on open reports, rows with a NULL reporter never count as duplicates of each other.
constexpr const char* kSchema[] = {
    // One record per (content, owner).
    R"(CREATE TABLE IF NOT EXISTS files (
        hash TEXT NOT NULL,
        original_name TEXT NOT NULL,
        size BIGINT NOT NULL,
        chunk_count BIGINT NOT NULL,
        content_type TEXT,
        storage_type TEXT DEFAULT 'torrent',
        owner_pubkey TEXT NOT NULL DEFAULT '',
        access_level TEXT DEFAULT 'public',
        info_hash TEXT,
        created_at TIMESTAMPTZ DEFAULT clock_timestamp(),
        access_count BIGINT DEFAULT 0,
        last_access TIMESTAMPTZ DEFAULT clock_timestamp(),
        PRIMARY KEY (hash, owner_pubkey)
    ))",
    // Tables keyed by hash alone: each row becomes its owner's record.
    R"(DO $$ BEGIN
        IF EXISTS (SELECT 1 FROM pg_index WHERE indrelid = 'files'::regclass AND indisprimary AND indnatts = 1) THEN
            UPDATE files SET owner_pubkey = '' WHERE owner_pubkey IS NULL;
            ALTER TABLE files ALTER COLUMN owner_pubkey SET DEFAULT '';
            ALTER TABLE files ALTER COLUMN owner_pubkey SET NOT NULL;
            ALTER TABLE files DROP CONSTRAINT files_pkey;
            ALTER TABLE files ADD PRIMARY KEY (hash, owner_pubkey);
        END IF;
    END $$)",
    R"(CREATE TABLE IF NOT EXISTS chunks (
        file_hash TEXT NOT NULL,
        chunk_index BIGINT NOT NULL,
        chunk_hash TEXT NOT NULL,
        size BIGINT NOT NULL,
        "offset" BIGINT NOT NULL,
        PRIMARY KEY (file_hash, chunk_index)
    ))",
    R"(CREATE TABLE IF NOT EXISTS blobs (
        hash TEXT PRIMARY KEY,
        size BIGINT NOT NULL,
        created_at TIMESTAMPTZ DEFAULT clock_timestamp(),
        mime_type TEXT,
        access_count BIGINT DEFAULT 0,
        last_access TIMESTAMPTZ DEFAULT clock_timestamp()
    ))",
    R"(CREATE TABLE IF NOT EXISTS users (
        pubkey TEXT PRIMARY KEY,
        display_name TEXT,
        profile_image TEXT,
        created_at TIMESTAMPTZ DEFAULT clock_timestamp(),
        last_login TIMESTAMPTZ DEFAULT clock_timestamp(),
        storage_used BIGINT DEFAULT 0,
        file_count BIGINT DEFAULT 0
    ))",
    R"(CREATE TABLE IF NOT EXISTS sessions (
        token TEXT PRIMARY KEY,
        pubkey TEXT NOT NULL,
        created_at TIMESTAMPTZ DEFAULT clock_timestamp(),
        expires_at TIMESTAMPTZ NOT NULL
    ))",
    R"(CREATE TABLE IF NOT EXISTS banned_users (
        pubkey TEXT PRIMARY KEY,
        banned_by TEXT NOT NULL,
        reason TEXT,
        banned_at TIMESTAMPTZ DEFAULT clock_timestamp()
    ))",
    R"(CREATE TABLE IF NOT EXISTS content_reports (
        id BIGSERIAL PRIMARY KEY,
        file_hash TEXT NOT NULL,
        reporter_pubkey TEXT,
        reason TEXT,
        status TEXT DEFAULT 'pending',
        created_at TIMESTAMPTZ DEFAULT clock_timestamp()
    ))",
    R"(CREATE TABLE IF NOT EXISTS torrents (
        file_hash TEXT PRIMARY KEY,
        info_hash TEXT NOT NULL,
        torrent_data BYTEA NOT NULL,
        magnet TEXT NOT NULL,
        created_at TIMESTAMPTZ DEFAULT clock_timestamp()
    ))",
    R"(CREATE TABLE IF NOT EXISTS pending_removals (
        kind TEXT NOT NULL,
        hash TEXT NOT NULL,
        released_at TIMESTAMPTZ DEFAULT clock_timestamp(),
        PRIMARY KEY (kind, hash)
    ))",
    // Columns later versions added.
    "ALTER TABLE files ADD COLUMN IF NOT EXISTS nip71_event_id TEXT",
    "ALTER TABLE files ADD COLUMN IF NOT EXISTS nip35_event_id TEXT",
    "ALTER TABLE users ADD COLUMN IF NOT EXISTS storage_limit BIGINT DEFAULT 10737418240",
    "ALTER TABLE users ADD COLUMN IF NOT EXISTS account_tier TEXT DEFAULT 'free'",
    "ALTER TABLE users ADD COLUMN IF NOT EXISTS subscription_expires TIMESTAMPTZ",
    "CREATE INDEX IF NOT EXISTS idx_files_created_at ON files(created_at)",
    "CREATE INDEX IF NOT EXISTS idx_files_owner_created ON files(owner_pubkey, created_at)",
    "CREATE INDEX IF NOT EXISTS idx_files_info_hash ON files(info_hash)",
    "CREATE INDEX IF NOT EXISTS idx_chunks_chunk_hash ON chunks(chunk_hash)",
    "CREATE INDEX IF NOT EXISTS idx_sessions_expires_at ON sessions(expires_at)",
    "CREATE INDEX IF NOT EXISTS idx_content_reports_file_hash ON content_reports(file_hash)",
    // Administration.
    R"(CREATE TABLE IF NOT EXISTS admin_actions (
        id BIGSERIAL PRIMARY KEY,
        admin_pubkey TEXT NOT NULL,
        action_type TEXT NOT NULL,
        target_id TEXT,
        reason TEXT,
        "timestamp" TIMESTAMPTZ DEFAULT clock_timestamp()
    ))",
    "CREATE INDEX IF NOT EXISTS idx_admin_actions_timestamp ON admin_actions(\"timestamp\")",
    "CREATE INDEX IF NOT EXISTS idx_admin_actions_admin_pubkey ON admin_actions(admin_pubkey)",
    "CREATE INDEX IF NOT EXISTS idx_admin_actions_action_type ON admin_actions(action_type)",
    "CREATE INDEX IF NOT EXISTS idx_banned_users_banned_at ON banned_users(banned_at)",
    "CREATE INDEX IF NOT EXISTS idx_banned_users_banned_by ON banned_users(banned_by)",
    "CREATE INDEX IF NOT EXISTS idx_content_reports_status ON content_reports(status)",
    "CREATE INDEX IF NOT EXISTS idx_content_reports_created_at ON content_reports(created_at)",
    // One open report per reporter and file, whichever process takes it.
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_content_reports_one_open ON content_reports(file_hash, reporter_pubkey) "
    "WHERE status = 'pending'",
    "CREATE INDEX IF NOT EXISTS idx_sessions_pubkey ON sessions(pubkey)",
    "CREATE INDEX IF NOT EXISTS idx_users_created_at ON users(created_at)",
    "CREATE INDEX IF NOT EXISTS idx_users_last_login ON users(last_login)",
    "CREATE INDEX IF NOT EXISTS idx_pending_removals_released_at ON pending_removals(released_at)",
};

// Several processes may start at once against one database: the schema is set up under a
// lock that lives as long as the transaction.
constexpr int64_t kSchemaLock = 0x51756e6c6f77;

}  // namespace

// Takes microseconds since the epoch, the form pg_micros_of selects. The cast is needed because
// the clock's own tick differs between platforms.
std::chrono::system_clock::time_point pg_time(int64_t micros) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds(micros)));
}

// The inverse of pg_time, for values bound to a pg_at placeholder. Anything finer than a
// microsecond is cut off.
int64_t pg_micros(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Builds the SQL that turns a bound microsecond count into a timestamp: pg_at(2) gives
// "to_timestamp($2::BIGINT / 1000000.0)". The decimal divisor keeps the fraction, so 1500000
// becomes 1.5 seconds; an integer divisor would give 1.
std::string pg_at(int n) { return "to_timestamp($" + std::to_string(n) + "::BIGINT / 1000000.0)"; }

// Reads a timestamp back as the count pg_time takes. The text is spliced in as it stands, so an
// expression works as well as a column name. A NULL timestamp stays NULL, so the reader of a
// nullable column has to handle that.
std::string pg_micros_of(const std::string& column) { return "(EXTRACT(EPOCH FROM " + column + ") * 1000000)::BIGINT"; }

// Sets up the schema through the new pool itself, so a caller gets a pool only once the server has
// been reached and the tables are in place. A size below 1 is raised to 1, as otherwise acquire
// could never open a connection.
util::Result<std::shared_ptr<PgPool>> PgPool::open(const std::string& url, int size, std::chrono::milliseconds wait) {
    std::shared_ptr<PgPool> pool(new PgPool(url, std::max(1, size), wait));
    auto set_up = pool->run<bool>("failed to set up the PostgreSQL schema", [](pqxx::connection& c) {
        pqxx::work w(c);
        // Taken before any schema statement: concurrent CREATE ... IF NOT EXISTS can still
        // collide. A second process waits here until the first one's transaction ends.
        w.exec_params("SELECT pg_advisory_xact_lock($1)", kSchemaLock);
        // PostgreSQL rolls back schema changes too, so if one statement throws, w is destroyed
        // uncommitted and none of the list takes effect.
        for (const char* sql : kSchema) w.exec(sql);
        w.commit();
        return util::Result<bool>(true);
    });
    if (!set_up) return set_up.error();
    return pool;
}

PgPool::~PgPool() = default;

// Lends a connection, waiting up to wait_ for an idle one or a free slot; after that the answer is
// busy. open_ counts idle connections, lent ones and those still being opened, and never passes
// size_. Each one lent must come back through release or drop_if_broken, or its slot stays taken.
util::Result<std::unique_ptr<pqxx::connection>> PgPool::acquire() {
    std::unique_lock lock(mu_);
    if (!freed_.wait_for(lock, wait_, [&] { return !idle_.empty() || open_ < size_; }))
        return util::Error(util::Errc::busy, "all " + std::to_string(size_) + " PostgreSQL connections are in use");
    if (!idle_.empty()) {
        // The last one returned goes out first, so under light load the same few connections are
        // reused.
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
    }
    // The slot is claimed before the lock is dropped, so other threads cannot open past size_
    // meanwhile. Connecting may be slow, and with the lock held it would block every acquire and
    // release.
    ++open_;
    lock.unlock();
    try {
        return std::make_unique<pqxx::connection>(url_);
    } catch (const std::exception& e) {
        lock.lock();
        // Gives the claimed slot back and wakes one waiter, who may now try to connect in its
        // turn.
        --open_;
        freed_.notify_one();
        return util::Error(util::Errc::unavailable, std::string("PostgreSQL unreachable: ") + e.what());
    }
}

// open_ stays as it is, since an idle connection still holds its slot. Only connections that
// acquire lent belong here.
void PgPool::release(std::unique_ptr<pqxx::connection> c) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(c));
    freed_.notify_one();
}

// Takes back a connection after a failure: one still open returns to the idle list, a closed one
// gives up its slot.
void PgPool::drop_if_broken(std::unique_ptr<pqxx::connection> c) {
    // Comes before the lock because release takes mu_ itself.
    if (c->is_open()) return release(std::move(c));
    std::lock_guard lock(mu_);
    --open_;
    // A broken connection most often means the server went away or restarted: the idle ones
    // are as dead, so they go too instead of failing one call each.
    open_ -= static_cast<int>(idle_.size());
    // Cleared only after its size has been subtracted. With 5 open, of which this one is broken, 3
    // are idle and 1 is lent out, open_ ends at 1, the lent one.
    idle_.clear();
    // Several slots may have come free at once, so all waiters are woken to check again.
    freed_.notify_all();
}

// Opens a connection outside the pool: it waits for no slot, is not counted in open_ and belongs
// to the caller alone. It must not be passed to release or drop_if_broken, which would upset the
// count.
util::Result<std::unique_ptr<pqxx::connection>> PgPool::connect_apart() const {
    try {
        return std::make_unique<pqxx::connection>(url_);
    } catch (const std::exception& e) {
        return util::Error(util::Errc::unavailable, std::string("PostgreSQL unreachable: ") + e.what());
    }
}

// Includes idle connections and those still being opened, so it is not the number in use. The
// value may be out of date as soon as the lock is released.
int PgPool::open_connections() const {
    std::lock_guard lock(mu_);
    return open_;
}

}  // namespace storage
