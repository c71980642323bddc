#include "admin_support.h"

#include <unistd.h>

#include "crypto/hash.h"
#include "crypto/secp256k1.h"
#include "nostr/event.h"

namespace admintest {

std::pair<std::string, std::string> NewKey() {
    std::string sk = crypto::to_hex(crypto::generate_secret_key());
    nostr::Event ev;
    ev.kind = 1;
    EXPECT_TRUE(nostr::Sign(ev, sk));
    return {sk, ev.pubkey};
}

std::string SignedLogin(const std::string& challenge, const std::string& secret_hex) {
    nostr::Event ev;
    ev.kind = 27235;
    ev.created_at =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    ev.tags = {{"challenge", challenge}};
    EXPECT_TRUE(nostr::Sign(ev, secret_hex));
    return "{\"event\":" + nostr::EventToJSON(ev) + "}";
}

void AdminAPIFixture::SetUp() {
    dir_ = std::filesystem::temp_directory_path() /
           ("quenlow-admin-" + std::to_string(::getpid()) + "-" + crypto::to_hex(crypto::random_bytes(4)));
    std::filesystem::create_directories(dir_);
    admin_key_ = NewKey().second;
    user_key_ = NewKey().second;
    auto parsed = config::ParseConfig("mode: gateway-only\nadmin:\n  enabled: true\n  pubkeys: [\"" + admin_key_ +
                                      "\"]\n");
    ASSERT_TRUE(parsed) << parsed.error().message();
    config::Config cfg = *parsed;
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
    admin_token_ = SessionFor(admin_key_);
    user_token_ = SessionFor(user_key_);
}

void AdminAPIFixture::TearDown() {
    index_.reset();
    api_.reset();
    gateway_.reset();
    auth_.reset();
    if (backend_) (void)backend_->Close();
    backend_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

Recorder AdminAPIFixture::Call(const std::string& method, const std::string& target, const std::string& body,
                               const std::map<std::string, std::string>& headers) {
    http::Request req = MakeRequest(method, target, body, headers);
    Recorder rec;
    testsupport::serve(api_->as_handler(), rec, req);
    return rec;
}

Recorder AdminAPIFixture::As(const std::string& token, const std::string& method, const std::string& target,
                             const std::string& body) {
    return Call(method, target, body, {{"Authorization", "Bearer " + token}});
}

std::string AdminAPIFixture::SessionFor(const std::string& pubkey) {
    auto t = auth_->CreateSession(pubkey);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : "";
}

std::string AdminAPIFixture::StoreChunked(const std::string& content, const std::string& owner,
                                          const std::string& name) {
    testsupport::StringBody body(content);
    auto m = backend_->StoreFileWithOwner(body, name, "application/octet-stream", owner, "public");
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->Hash : "";
}

void AdminAPIFixture::Exec(const std::string& sql) {
    auto s = backend_->GetDB()->exec(sql);
    ASSERT_TRUE(s) << sql << ": " << s.error().message();
}

int64_t AdminAPIFixture::Count(const std::string& sql) {
    auto row = backend_->GetDB()->query_row(sql);
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? (*row)->int64(0) : -1;
}

}  // namespace admintest
