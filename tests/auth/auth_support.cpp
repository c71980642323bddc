/*
 * Gives authentication tests a throwaway SQLite database with a NostrAuth on top, and builds
 * signed login events for them. SetUp creates the directory, database, tables and authenticator in
 * that order, and TearDown undoes them in reverse. Time comes from the fixture's now_, so tests
 * can move the clock without waiting.
 */
#include "auth_support.h"

#include <unistd.h>

#include "crypto/hash.h"
#include "crypto/secp256k1.h"

namespace authtest {

void AuthFixture::SetUp() {
    // The process id and four random bytes keep parallel test runs out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("quenlow-auth-" + std::to_string(::getpid()) + "-" + crypto::to_hex(crypto::random_bytes(4)));
    std::filesystem::create_directories(dir_);
    auto db = storage::DB::open((dir_ / "meta.db").string());
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    ASSERT_TRUE(
        db_->exec("CREATE TABLE users (pubkey TEXT PRIMARY KEY, display_name TEXT, profile_image TEXT, "
                  "created_at DATETIME DEFAULT CURRENT_TIMESTAMP, last_login DATETIME DEFAULT CURRENT_TIMESTAMP, "
                  "storage_used INTEGER DEFAULT 0, file_count INTEGER DEFAULT 0);"
                  "CREATE TABLE sessions (token TEXT PRIMARY KEY, pubkey TEXT NOT NULL, "
                  "created_at DATETIME DEFAULT CURRENT_TIMESTAMP, expires_at DATETIME NOT NULL, "
                  "FOREIGN KEY (pubkey) REFERENCES users(pubkey));"));
    // The lambda reads now_ at each call, so a later change to it is seen by the existing
    // authenticator.
    auth_ = std::make_unique<auth::NostrAuth>(storage::new_sqlite_session_store(db_), [this] { return now_; });
}

void AuthFixture::TearDown() {
    // The authenticator's session store was built on db_, so it goes before the database is
    // closed. The null check covers a SetUp that stopped before opening it.
    auth_.reset();
    if (db_) db_->close();
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

SignedLogin sign_login(auth::TimePoint now, int kind, nostr::Tags tags, std::chrono::seconds offset,
                       std::string secret) {
    // An empty secret means a fresh key, returned with the event so the caller can sign again as
    // the same user.
    if (secret.empty()) secret = crypto::to_hex(crypto::generate_secret_key());
    nostr::Event ev;
    ev.kind = kind;
    ev.created_at = std::chrono::duration_cast<std::chrono::seconds>((now + offset).time_since_epoch()).count();
    ev.tags = std::move(tags);
    // Signing comes last because a Nostr signature covers the kind, time and tags.
    EXPECT_TRUE(nostr::sign(ev, secret));
    return {secret, ev};
}

std::string auth_event_json(const nostr::Event& ev, const std::string& challenge) {
    std::string out = "{\"event\":" + nostr::event_to_json(ev);
    // An empty challenge leaves the field out altogether. The text is inserted without JSON
    // escaping, so it must not contain quotes or backslashes.
    if (!challenge.empty()) out += ",\"challenge\":\"" + challenge + "\"";
    return out + "}";
}

}  // namespace authtest
