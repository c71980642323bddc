/*
 * Extends the base API fixture with the WebSeed side: set-up clears the global WebSeed state and
 * adds the routes, tear-down clears that state again, and uploads are reduced to their hashes. The
 * base must be set up first, since mount() uses its router, middleware and backend. The serving
 * handler and the health handler share one cache, pieces_, so health reports what earlier requests
 * left there.
 */
#include "webseed_support.h"

#include "json/json.h"
#include "webseed/webseed.h"

namespace webseedtest {

void WebSeedTest::SetUp() {
    apitest::ApiTest::SetUp();
    webseed::reset_web_seed_state();
    mount();
}

void WebSeedTest::TearDown() {
    // An observer may hold references to locals of the test body that has just ended.
    webseed::set_piece_fetch_observer(nullptr);
    webseed::reset_web_seed_state();
    apitest::ApiTest::TearDown();
}

void WebSeedTest::mount() {
    auto optional = [this](http::Handler h) { return mw_->OptionalAuth(std::move(h)); };
    auto ws = webseed::WebSeedHandler(backend_, gateway_->shared_records(), pieces_);
    auto preflight = http::inline_handler(webseed::content_preflight_handler);
    router_->handle("/api/torrent/{hash}", preflight).methods({"OPTIONS"});
    router_->handle("/api/webseed/{path:.*}", preflight).methods({"OPTIONS"});
    // This path also fits /api/webseed/{hash}, so it is registered ahead of that pattern.
    router_
        ->handle("/api/webseed/health",
                 optional(http::blocking(webseed::WebSeedHealthHandler(backend_, gateway_->shared_records(), pieces_))))
        .methods({"GET"});
    // No method lists: the handler's own method check answers.
    router_->handle("/api/webseed/{hash}/piece/{piece}", optional(ws));
    router_->handle("/api/webseed/{hash}/files/{path:.*}", optional(ws));
    router_->handle("/api/webseed/{hash}/", optional(ws));
    router_->handle("/api/webseed/{hash}", optional(ws));
    router_->handle("/api/webseed/{hash}/{name:.*}", optional(ws));
}

WebSeedTest::Uploaded WebSeedTest::upload_file(const std::string& name, const std::string& data,
                                               const std::string& token) {
    auto r = upload(name, data, token);
    EXPECT_EQ(r.status(), 200) << r.body;
    auto v = json::parse(r.body);
    if (!v || !v->contains("file_hash")) {
        ADD_FAILURE() << "upload answer without a file hash: " << r.body;
        return {};
    }
    // Without a torrent_hash in the answer info_hash stays empty, which is not a failure.
    return {(*v)["file_hash"].get<std::string>(), v->value("torrent_hash", std::string())};
}

}  // namespace webseedtest
