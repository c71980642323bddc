// /api/health's probe: a part that fails its check is reported down, and up again once it
// passes.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/health_probe.h"
#include "config/config.h"
#include "fs_fixtures.h"
#include "util/service_status.h"

namespace {

TEST(HealthProbe, FailingPartsAreDownUntilTheyWorkAgain) {
    testsupport::TempDir dir;
    config::Config cfg;
    cfg.storage.chunk_size = 4096;
    auto store = storage::NewBackend(dir.sub("meta.db"), dir.sub("chunks"), dir.sub("blobs"), 4096, cfg);
    ASSERT_TRUE(store.ok()) << store.error().message();
    const std::string data = dir.sub("data");
    std::filesystem::create_directories(data);

    app::HealthProbe probe(*store, data, std::chrono::milliseconds(0));
    probe.check_now();
    EXPECT_TRUE(util::services_down().empty());

    std::filesystem::remove_all(data);
    probe.check_now();
    EXPECT_EQ(util::services_down(), std::vector<std::string>{"data directory"});
    std::filesystem::create_directories(data);
    probe.check_now();
    EXPECT_TRUE(util::services_down().empty());

    ASSERT_TRUE((*store)->Close().ok());
    probe.check_now();
    EXPECT_EQ(util::services_down(), std::vector<std::string>{"database"});
    util::mark_service_up("database");
}

}  // namespace
