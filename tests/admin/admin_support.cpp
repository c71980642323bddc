/*
 * Sets up a complete gateway in a temporary directory and drives it in process, without a socket.
 * SetUp makes two key pairs, writes one into the admin section of the configuration, opens the
 * backend, registers the routes on api_ and then logs both keys in. Requests go from as to call to
 * the router's handler and come back as a Recorder, while store_chunked, exec and count go
 * straight to the same backend. TearDown lets go of the backend's users before closing it.
 */
#include "admin_support.h"

#include <unistd.h>

#include "crypto/hash.h"
#include "crypto/secp256k1.h"
#include "nostr/event.h"

namespace admintest {

// The public key is read off a throwaway event, as signing fills in ev.pubkey from the secret.
std::pair<std::string, std::string> new_key() {
    std::string sk = crypto::to_hex(crypto::generate_secret_key());
    nostr::Event ev;
    ev.kind = 1;
    EXPECT_TRUE(nostr::sign(ev, sk));
    return {sk, ev.pubkey};
}

std::string signed_login(const std::string& challenge, const std::string& secret_hex) {
    nostr::Event ev;
    ev.kind = 27235;
    // Nostr timestamps are whole seconds since the Unix epoch, hence the cast from the clock's
    // finer unit.
    ev.created_at =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    ev.tags = {{"challenge", challenge}};
    EXPECT_TRUE(nostr::sign(ev, secret_hex));
    return "{\"event\":" + nostr::event_to_json(ev) + "}";
}

// A failed ASSERT leaves this function at once, so the members set further down stay null.
void AdminAPIFixture::SetUp() {
    // The process id and four random bytes (eight hex digits) keep tests that run at the same time
    // out of each other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("quenlow-admin-" + std::to_string(::getpid()) + "-" + crypto::to_hex(crypto::random_bytes(4)));
    std::filesystem::create_directories(dir_);
    admin_key_ = new_key().second;
    user_key_ = new_key().second;
    auto parsed =
        config::parse_config("mode: gateway-only\nadmin:\n  enabled: true\n  pubkeys: [\"" + admin_key_ + "\"]\n");
    ASSERT_TRUE(parsed) << parsed.error().message();
    config::Config cfg = *parsed;
    // Points the relay list at a loopback port so that tests do not contact public relays.
    cfg.nostr.relays = {"ws://127.0.0.1:1"};
    auto b = storage::NewBackend((dir_ / "meta.db").string(), chunkDir(), (dir_ / "blobs").string(), 4096, cfg);
    ASSERT_TRUE(b) << b.error().message();
    backend_ = *b;
    api_ = std::make_unique<http::Router>();
    gateway_ =
        api::RegisterRoutes(*api_, cfg, backend_, {},
                            {.pieces = nullptr, .metrics = metrics_, .transcoding = std::nullopt, .records = nullptr});
    auth_ = std::make_unique<auth::NostrAuth>(backend_->shared_sessions());
    index_ = std::make_unique<storage::AdminIndex>(*backend_);
    // Needs auth_, which session_for uses to create the token.
    admin_token_ = session_for(admin_key_);
    user_token_ = session_for(user_key_);
}

void AdminAPIFixture::TearDown() {
    index_.reset();
    api_.reset();
    gateway_.reset();
    auth_.reset();
    // Null when SetUp stopped before the store was opened. Closing comes before the directory is
    // removed, as the database lies inside it.
    if (backend_) (void)backend_->Close();
    backend_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

Recorder AdminAPIFixture::call(const std::string& method, const std::string& target, const std::string& body,
                               const std::map<std::string, std::string>& headers) {
    http::Request req = make_request(method, target, body, headers);
    Recorder rec;
    testsupport::serve(api_->as_handler(), rec, req);
    return rec;
}

Recorder AdminAPIFixture::as(const std::string& token, const std::string& method, const std::string& target,
                             const std::string& body) {
    return call(method, target, body, {{"Authorization", "Bearer " + token}});
}

std::string AdminAPIFixture::session_for(const std::string& pubkey) {
    auto t = auth_->CreateSession(pubkey);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : "";
}

std::string AdminAPIFixture::store_chunked(const std::string& content, const std::string& owner,
                                           const std::string& name) {
    testsupport::StringBody body(content);
    auto m = backend_->StoreFileWithOwner(body, name, "application/octet-stream", owner, "public");
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->Hash : "";
}

// ASSERT returns from this helper only; the calling test carries on after a failure.
void AdminAPIFixture::exec(const std::string& sql) {
    auto s = backend_->GetDB()->exec(sql);
    ASSERT_TRUE(s) << sql << ": " << s.error().message();
}

// Returns the first column of the first row, or -1 on failure, a value no SQL COUNT can give.
// EXPECT is used because ASSERT needs a function returning void.
int64_t AdminAPIFixture::count(const std::string& sql) {
    auto row = backend_->GetDB()->query_row(sql);
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? (*row)->int64(0) : -1;
}

}  // namespace admintest
