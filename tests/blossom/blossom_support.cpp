/*
 * Signs Nostr events for authorization headers and drives a Blossom server in-process over a store
 * on disk. SetUp redirects TMPDIR, fills cfg_, opens store_ and builds server_; a test that
 * changes cfg_ afterwards calls make_server again. Requests go through call, which get and upload
 * wrap, while store_direct writes to the same store_ without passing the server. The server's
 * clocks are under the test's control: wall time stays at kNow and steady time moves only with
 * steady_offset_.
 */
#include "blossom_support.h"

#include <cstdlib>
#include <filesystem>

#include "crypto/secp256k1.h"
#include "nostr/nip44.h"

namespace blossomtest {

// Signing fills in the event's pubkey, so a throwaway event is enough to derive it from the
// secret.
std::string pubkey_of(const std::string& secret) {
    nostr::Event ev;
    ev.kind = 1;
    EXPECT_TRUE(nostr::sign(ev, secret).ok());
    return ev.pubkey;
}

std::string auth_header(const AuthEvent& event) {
    nostr::Event ev;
    ev.kind = event.kind;
    ev.created_at = event.created_at;
    ev.content = "Upload Blob";
    ev.tags.push_back({"t", event.action});
    if (!event.expiration.empty()) ev.tags.push_back({"expiration", event.expiration});
    for (const auto& x : event.x) ev.tags.push_back({"x", x});
    EXPECT_TRUE(nostr::sign(ev, event.secret).ok());
    // Both kinds of damage come after signing, or the signature would cover them. The swap changes
    // the character whatever it was: 'a' becomes 'b', anything else becomes 'a'.
    if (event.break_signature) ev.sig[10] = ev.sig[10] == 'a' ? 'b' : 'a';
    if (event.break_id) ev.content += " (changed after signing)";
    std::string b64 = nostr::nip44::base64_encode(nostr::event_to_json(ev));
    if (event.url_safe) {
        for (char& c : b64) {
            if (c == '+')
                c = '-';
            else if (c == '/')
                c = '_';
        }
        while (!b64.empty() && b64.back() == '=') b64.pop_back();
    }
    return "Nostr " + b64;
}

http::Task<util::Result<std::size_t>> BrokenBody::read(char* buf, std::size_t n) {
    // Running out of data is an error here, not an end of body: with 60 bytes held, a read of 100
    // returns 60 and the next one fails.
    if (pos_ >= data_.size()) co_return util::Error("request body read timed out");
    const std::size_t k = std::min(n, data_.size() - pos_);
    data_.copy(buf, k, pos_);
    pos_ += k;
    co_return k;
}

void BlossomTest::SetUp() {
    std::filesystem::create_directories(tmp_);
    // Kept for TearDown, which treats an empty value as unset.
    if (const char* t = std::getenv("TMPDIR")) saved_tmpdir_ = t;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    cfg_.blossom_server.enabled = true;
    cfg_.blossom_server.port = 8081;
    cfg_.blossom_server.max_blob_size = "1KB";
    // 6000 a minute with a burst of 1000, enough to keep the limiter out of tests that are not
    // about it.
    cfg_.blossom_server.rate_limit = {6000, 1000};
    // Uploads are signed by default; the cases about bodies and limits send them unsigned, and
    // the authorization cases set it themselves.
    cfg_.blossom_server.require_auth = false;
    cfg_.proxy.enabled = true;
    cfg_.storage.chunk_size = 64;
    cfg_.storage.metadata_db = dir_.sub("meta.db");
    auto b = storage::NewBackend(dir_.sub("meta.db"), dir_.sub("chunks"), dir_.sub("blobs"), 64, cfg_);
    ASSERT_TRUE(b.ok()) << b.error().message();
    store_ = *b;
    make_server();
}

void BlossomTest::TearDown() {
    if (saved_tmpdir_.empty())
        ::unsetenv("TMPDIR");
    else
        ::setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
}

void BlossomTest::make_server() {
    blossom::ServerDeps deps;
    // The lambda shares ownership of the counter, so a test can advance the clock of a server
    // already built.
    auto offset = steady_offset_;
    const auto start = std::chrono::steady_clock::now();
    deps.steady = [offset, start] { return start + std::chrono::nanoseconds(offset->load()); };
    deps.unix_now = [] { return kNow; };
    server_ = blossom::NewServer(store_, cfg_, deps);
}

Reply BlossomTest::call(const Call& c) {
    http::Request req;
    req.method = c.method;
    req.target = c.target;
    const auto q = c.target.find('?');
    req.path = c.target.substr(0, q);
    if (q != std::string::npos) req.raw_query = c.target.substr(q + 1);
    for (const auto& [k, v] : c.headers) req.headers.add(k, v);
    req.remote_addr = c.remote;
    if (c.raw_body) {
        req.body = c.raw_body;
    } else {
        req.body = std::make_shared<testsupport::AsyncStringBody>(c.body.value_or(""), 1000);
    }
    // With raw_body the default still counts body, giving 0, so such a call sets its own length.
    req.content_length = c.content_length == -2 ? static_cast<int64_t>(c.body.value_or("").size()) : c.content_length;
    testsupport::Recorder w;
    auto h = blossom::Server::handler(server_);
    testsupport::serve(h, w, req);
    return Reply{w.code == 0 ? 200 : w.code, w.sent, w.body};
}

Reply BlossomTest::get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers) {
    return call({.method = "GET", .target = target, .headers = std::move(headers)});
}

Reply BlossomTest::upload(const std::string& body, std::vector<std::pair<std::string, std::string>> headers) {
    return call({.method = "PUT", .target = "/upload", .headers = std::move(headers), .body = body});
}

storage::FileMetadata BlossomTest::store_direct(const std::string& data, bool blob, const std::string& owner,
                                                const std::string& access, const std::string& type) {
    // The server's 1KB limit does not apply on this route.
    testsupport::StringBody body(data);
    auto r = blob ? store_->StoreBlobAsFileWithOwner(body, "f.bin", type, owner, access)
                  : store_->StoreFileWithOwner(body, "f.bin", type, owner, access);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return *r;
}

std::vector<std::string> BlossomTest::spool_files() const {
    std::vector<std::string> out;
    for (const auto& dir : {tmp_, cfg_.spool_dir()})
        for (const auto& name : testsupport::list_dir(dir))
            if (name.starts_with("multipart-") || name.starts_with("blossom-upload-")) out.push_back(name);
    return out;
}

}  // namespace blossomtest
