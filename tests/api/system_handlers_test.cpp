/*
 * Calls the branding and stats handlers directly, with no route table or server in between, and
 * compares their JSON with known figures. The fixture supplies the store behind the totals, one
 * helper turns a handler into a recorded answer, and a tracker source with constant numbers makes
 * the optional section predictable.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/system_handlers.h"
#include "api_support.h"
#include "json/json.h"

namespace {

class SystemHandlersTest : public apitest::ApiTest {};

struct FixedTracker : api::TrackerStatsSource {
    api::TrackerSummary Summary() override { return {.torrents = 2, .peers = 5, .seeders = 3, .leechers = 2}; }
};

// Serves the handler inline on a bare GET without a token; the path is a placeholder, so it suits
// only handlers that ignore path and caller.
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
    auto branding = get(api::BrandingHandler(b));
    EXPECT_EQ(branding.status(), 200);
    EXPECT_EQ(branding.body,
              R"({"description":"","favicon_url":"","footer_text":"","logo_height":"","logo_url":"","logo_width":"120",)"
              R"("site_name":"Files","support_url":"https://help.example.test/"})" "\n");

    // This single upload accounts for both totals below: one upload, 100000 bytes stored.
    ASSERT_FALSE(uploaded("a.bin", apitest::pattern(100000, 1), session(apitest::kAlice)).empty());
    auto bare = json::parse(get(api::StatsHandler(backend_, nullptr)).body);
    ASSERT_TRUE(bare.ok());
    EXPECT_FALSE(bare->contains("tracker"));
    EXPECT_EQ((*bare)["gateway"]["uploads"], 1);
    EXPECT_EQ((*bare)["system"]["storage"], 100000);

    auto tracked = json::parse(get(api::StatsHandler(backend_, std::make_shared<FixedTracker>())).body);
    ASSERT_TRUE(tracked.ok());
    EXPECT_EQ((*tracked)["tracker"],
              json::Value({{"status", "healthy"}, {"torrents", 2}, {"peers", 5}, {"seeders", 3}, {"leechers", 2}}));
}

}  // namespace
