/*
 * Builds the file endpoints in process and drives requests through them without a socket. SetUp
 * fills the configuration with paths below the fixture's own directory and calls open(), which
 * builds backend, gateway, session middleware and router in that order, each from the ones before.
 * call() turns a Call into a request, runs it through the router and returns what was recorded;
 * upload() and uploaded() are built on it. The middleware and session() share one auth object, so
 * tokens made by a test are known to the routes.
 */
#include "api_support.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "api/files.h"
#include "api/torrent_links.h"
#include "api/upload.h"
#include "catalog/catalog.h"
#include "json/json.h"

namespace apitest {

json::Value body_json(const Recorder& r) {
    auto v = json::parse(r.body);
    // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void; the same
    // holds for the other helpers here that return a value.
    EXPECT_TRUE(v.ok()) << r.body;
    return v.ok() ? *v : json::Value();
}

http::Task<util::Result<std::size_t>> Body::read(char* buf, std::size_t n) {
    // Checked before the subtraction below, which would wrap around if pos_ were past fail_at_.
    // When fail_at_ lies beyond the data, pos_ stops at the data's size and reads return 0, the
    // normal end.
    if (pos_ >= fail_at_) co_return util::Error("connection reset");
    // The smallest limit wins: with step 7919 and fail_at 10000 over a longer body, large reads
    // return 7919, then 2081, then the error.
    std::size_t k = std::min({n, step_, data_.size() - pos_, fail_at_ - pos_});
    data_.copy(buf, k, pos_);
    pos_ += k;
    co_return k;
}

// Field and file name go in unescaped, so a quote or line break in them changes the part's header.
// The data must not contain the boundary line.
std::string multipart(const std::string& field, const std::string& filename, const std::string& data,
                      const std::string& content_type) {
    std::string b = std::string("--") + kBoundary + "\r\n";
    b += "Content-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename + "\"\r\n";
    if (!content_type.empty()) b += "Content-Type: " + content_type + "\r\n";
    b += "\r\n";
    b += data;
    // The line break before the closing boundary belongs to the delimiter, not to the file's data.
    b += std::string("\r\n--") + kBoundary + "--\r\n";
    return b;
}

void ApiTest::SetUp() {
    // dir_ already exists by now and so lies under the old temporary directory; only what is
    // created later lands in its tmp folder.
    if (const char* t = std::getenv("TMPDIR")) old_tmpdir_ = t;
    std::filesystem::create_directories(dir_.sub("tmp"));
    ::setenv("TMPDIR", dir_.sub("tmp").c_str(), 1);

    cfg_.mode = "gateway-only";
    cfg_.gateway.enabled = true;
    cfg_.gateway.port = 9876;
    cfg_.gateway.max_upload_size = "4MB";
    cfg_.gateway.public_url = "http://files.example.test/";
    cfg_.storage.blob_threshold = 4096;
    cfg_.storage.chunk_size = 65536;
    cfg_.storage.metadata_db = dir_.sub("db/meta.db");
    cfg_.storage.chunk_storage = dir_.sub("chunks");
    cfg_.storage.blob_storage = dir_.sub("blobs");
    cfg_.dht.port = 6882;
    cfg_.nostr.private_key = std::string(63, '1') + "7";
    cfg_.nostr.relays = {"ws://127.0.0.1:1"};
    // Comes last because open() reads the finished configuration.
    open();
}

// Goes in the reverse of the order in open(), since the router's handlers were made from mw_, and
// mw_ from *auth_. The directory itself goes later, when dir_ is destroyed. A TMPDIR that was
// unset before is unset again rather than left empty.
void ApiTest::TearDown() {
    router_.reset();
    mw_.reset();
    auth_.reset();
    gateway_.reset();
    backend_.reset();
    if (old_tmpdir_)
        ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

void ApiTest::open() {
    auto b = storage::NewBackend(cfg_.storage.metadata_db, cfg_.storage.chunk_storage, cfg_.storage.blob_storage,
                                 cfg_.storage.chunk_size, cfg_);
    // Leaves open() only, with the members below still null; the caller runs on.
    ASSERT_TRUE(b.ok()) << b.error().message();
    backend_ = *b;
    gateway_ = api::NewGateway(cfg_, backend_);
    auth_ = std::make_unique<auth::NostrAuth>(backend_->shared_sessions());
    mw_ = std::make_unique<middleware::AuthMiddleware>(*auth_);
    router_ = std::make_unique<http::Router>();
    auto optional = [this](http::Handler h) { return mw_->OptionalAuth(std::move(h)); };
    // Uploading needs a session, while the read routes also take anonymous callers. They are given
    // the gateway's records, the same ones for each route.
    router_->handle("/api/upload", mw_->RequireAuth(api::UploadHandler(gateway_))).methods({"POST"});
    router_->handle("/api/download/{hash}", optional(api::DownloadHandler(backend_, gateway_->shared_records())))
        .methods({"GET", "HEAD"});
    router_
        ->handle("/api/torrent/{hash}", optional(http::blocking(api::TorrentHandler(
                                            backend_, gateway_->shared_records(), api::request_links(gateway_)))))
        .methods({"GET", "HEAD"});
    router_
        ->handle("/api/info/{hash}", optional(http::blocking(api::InfoHandler(backend_, gateway_->shared_records(),
                                                                              api::request_links(gateway_)))))
        .methods({"GET"});
    router_
        ->handle("/api/files", optional(http::blocking(api::ListFilesHandler(backend_, gateway_->shared_records(),
                                                                             api::request_links(gateway_)))))
        .methods({"GET"});
}

// The users of the backend go first, then it is closed and released, so that open() can reopen the
// same files. cfg_ and dir_ stay, so what was stored on disk is found again. If closing fails, the
// function stops with the router already gone.
void ApiTest::restart() {
    router_.reset();
    mw_.reset();
    auth_.reset();
    gateway_.reset();
    ASSERT_TRUE(backend_->Close().ok());
    backend_.reset();
    open();
}

Recorder ApiTest::call(const Call& c) {
    http::Request req;
    req.method = c.method;
    req.target = c.target;
    // "/api/files?a=1" becomes path "/api/files" and query "a=1"; without a question mark find
    // gives npos and substr takes the whole target.
    auto q = c.target.find('?');
    req.path = c.target.substr(0, q);
    if (q != std::string::npos) req.raw_query = c.target.substr(q + 1);
    req.host = c.host;
    req.remote_addr = c.remote;
    for (const auto& [k, v] : c.headers) req.headers.add(k, v);
    if (!c.token.empty()) req.headers.set("Authorization", "Bearer " + c.token);
    std::string body = c.body.value_or("");
    // -2 stands for the body's real size; other values are passed on as they are, so a test can
    // announce a length that differs from the body. The size must be taken before the body is
    // moved away below.
    req.content_length = c.content_length == -2 ? static_cast<int64_t>(body.size()) : c.content_length;
    // Small reads make handlers take the body in pieces: 20000 bytes arrive as at most 7919, 7919
    // and 4162.
    req.body = std::make_shared<Body>(std::move(body), 7919, c.fail_at);
    Recorder w;
    // Blocks until the handler is done, so the local request and recorder outlive its use of them.
    testsupport::serve(router_->as_handler(), w, req);
    return w;
}

Recorder ApiTest::upload(const std::string& name, const std::string& data, const std::string& token) {
    return call({.method = "POST",
                 .target = "/api/upload",
                 .token = token,
                 .headers = {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}},
                 .body = multipart("file", name, data)});
}

std::string ApiTest::session(const std::string& pubkey) {
    auto t = auth_->CreateSession(pubkey);
    EXPECT_TRUE(t.ok()) << t.error().message();
    // After a failure the empty token makes call() send no Authorization header.
    return t.ok() ? *t : "";
}

std::string ApiTest::uploaded(const std::string& name, const std::string& data, const std::string& token) {
    auto r = upload(name, data, token);
    EXPECT_EQ(r.status(), 200) << r.body;
    auto v = json::parse(r.body);
    if (!v || !v->contains("file_hash")) return "";
    return (*v)["file_hash"].get<std::string>();
}

// The query must give an integer in its first column; -1 marks a failure, as no count is negative.
int64_t ApiTest::count(const std::string& sql) {
    auto row = backend_->GetDB()->query_row(sql);
    EXPECT_TRUE(row.ok() && row->has_value());
    return row.ok() && row->has_value() ? (*row)->int64(0) : -1;
}

}  // namespace apitest
