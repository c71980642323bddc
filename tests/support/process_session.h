// A user and a session of theirs under a bearer token, written into the metadata database of a
// gateway the test started, as a login makes them; false when the database refused.
#pragma once

#include <string>

#include "crypto/hash.h"
#include "quenlow_process.h"
#include "storage/sqlite/db.h"

namespace apptest {

inline bool add_session(const Quenlow& q, const std::string& token, const std::string& owner) {
    auto db = storage::DB::open((q.dir() / "data/meta.db").string());
    return db.ok() && (*db)->exec("INSERT INTO users (pubkey) VALUES (?)", owner).ok() &&
           (*db)
               ->exec("INSERT INTO sessions (token, pubkey, expires_at) VALUES (?, ?, datetime('now', '+1 day'))",
                      crypto::sha256_hex(token), owner)
               .ok();
}

}  // namespace apptest
