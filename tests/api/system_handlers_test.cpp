/*
 * Calls the branding and statistics handlers directly, without a router or middleware, and
 * compares their JSON with the values passed in. The statistics run twice over one store, first
 * without and then with a tracker source, to show that the tracker section depends on that source.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/system_handlers.h"
#include "api_support.h"
#include "json/json.h"

namespace {

class SystemHandlersTest : public apitest::ApiTest {};

// Gives the same figures on each call, so the tracker section can be compared as a whole.
struct FixedTracker : api::TrackerStatsSource {
    api::TrackerSummary summary() override { return {.torrents = 2, .peers = 5, .seeders = 3, .leechers = 2}; }
};

// Serves one request into a recorder. The path is arbitrary, since no route is matched here.
apitest::Recorder get(const http::SyncHandler& h) {
    http::Request req;
    req.method = "GET";
    req.target = req.path = "/api/x";
    apitest::Recorder w;
    testsupport::serve(http::inline_handler(h), w, req);
    return w;
}

// Both answer from what the route table hands them: the branding section as configured, the
// store's totals, and tracker figures only when a tracker source is given.
TEST_F(SystemHandlersTest, BrandingAndStatsAnswerFromWhatTheyAreGiven) {
    config::BrandingConfig b;
    b.site_name = "Files";
    b.logo_width = "120";
    b.support_url = "https://help.example.test/";
    auto branding = get(api::branding_handler(b));
    EXPECT_EQ(branding.status(), 200);
    // Compares the raw body, which also fixes the key order and the final newline. Fields left
    // unset appear as empty strings instead of being left out.
    EXPECT_EQ(
        branding.body,
        R"({"description":"","favicon_url":"","footer_text":"","logo_height":"","logo_url":"","logo_width":"120",)"
        R"("site_name":"Files","support_url":"https://help.example.test/"})"
        "\n");

    // One upload of 100000 bytes gives the totals below something to count: uploads 1 and storage
    // 100000.
    ASSERT_FALSE(uploaded("a.bin", apitest::pattern(100000, 1), session(apitest::kAlice)).empty());
    api::StatsSources src{.store = backend_,
                          .mode = "gateway-only",
                          .gateway_port = 9000,
                          .blossom_port = 9001,
                          .dht_port = 9002,
                          .connections = [] { return int64_t{7}; }};
    auto bare = json::parse(get(api::stats_handler(src)).body);
    ASSERT_TRUE(bare.ok());
    EXPECT_FALSE(bare->contains("tracker"));
    EXPECT_EQ((*bare)["gateway"]["uploads"], 1);
    EXPECT_EQ((*bare)["system"]["storage"], 100000);
    // The configured ports and mode and the live connection count, not fixed figures.
    EXPECT_EQ((*bare)["gateway"]["port"], 9000);
    EXPECT_EQ((*bare)["blossom"]["port"], 9001);
    EXPECT_EQ((*bare)["dht"]["port"], 9002);
    EXPECT_EQ((*bare)["system"]["mode"], "gateway-only");
    EXPECT_EQ((*bare)["system"]["connections"], 7);
    EXPECT_EQ((*bare)["nostr"]["publish_nip35"], false);

    // The sole change between the two answers, so the new section can come from nowhere else.
    src.tracker = std::make_shared<FixedTracker>();
    auto tracked = json::parse(get(api::stats_handler(src)).body);
    ASSERT_TRUE(tracked.ok());
    EXPECT_EQ((*tracked)["tracker"],
              json::Value({{"status", "healthy"}, {"torrents", 2}, {"peers", 5}, {"seeders", 3}, {"leechers", 2}}));
}

}  // namespace
