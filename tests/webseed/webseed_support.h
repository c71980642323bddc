// Fixture of the WebSeed tests: the file endpoints' fixture with the WebSeed routes mounted as
// the gateway mounts them under /api (behind the optional session middleware).
#pragma once

#include <memory>
#include <string>

#include "api_support.h"
#include "webseed/webseed.h"

namespace webseedtest {

class WebSeedTest : public apitest::ApiTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Adds the WebSeed routes to the router (again after restart()).
    void mount();

    struct Uploaded {
        std::string file_hash;
        std::string info_hash;  // empty for a blob
    };
    Uploaded upload_file(const std::string& name, const std::string& data, const std::string& token);

    std::shared_ptr<webseed::PieceCache> pieces_ = std::make_shared<webseed::PieceCache>();
};

}  // namespace webseedtest
