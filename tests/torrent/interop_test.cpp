// The metainfo and magnet links as a real BitTorrent library (npm parse-torrent) reads them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "crypto/hash.h"
#include "torrent/torrent.h"
#include "torrent_support.h"

namespace torrent {
namespace {

namespace fs = std::filesystem;

// The exit status is dropped. A command that fails to start or prints nothing gives an empty
// string, which the JSON check in the test below then reports.
std::string run_command(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

const std::vector<std::string> kTrackers = {"udp://tracker.example.org:1337/announce",
                                            "udp://tracker.example.net:6969/announce"};

TEST(ParseTorrentInterop, ReadsInfoHashPiecesAndWebSeed) {
    const fs::path e2e = fs::path(QUENLOW_SOURCE_DIR) / "tests" / "e2e";
    // The comparison needs node and the npm package on the machine; where either is absent the
    // test skips instead of failing.
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node not installed";
    if (!fs::exists(e2e / "node_modules" / "parse-torrent")) GTEST_SKIP() << "parse-torrent not installed";

    // 700000 bytes make two full pieces of 262144 and a last one of 175712, so the short final
    // piece is covered.
    const std::string data = testing::file_bytes(700000);
    const std::string hash = crypto::sha256_hex(data);
    const std::string ws = WebSeedURL("http://files.example.org:9876", hash);
    // The space and the non-ASCII letter in the name must survive both the metainfo and the magnet
    // link, which has to escape them.
    auto t = CreateTorrent(testing::make_file("My Clip ü.mp4", data, ws), kTrackers, "http://files.example.org:9876",
                           {{"files.example.org", 6881}});
    ASSERT_TRUE(t.ok()) << t.error().message();

    const fs::path file = fs::temp_directory_path() / ("quenlow-interop-" + t->InfoHash + ".torrent");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // node opens it.
    std::ofstream(file, std::ios::binary) << t->TorrentData;
    // The quotes matter: the shell would take an unquoted & in the magnet link as the end of the
    // command.
    const std::string out = run_command("node " + (e2e / "torrent" / "parse.mjs").string() + " '" + file.string() +
                                        "' '" + t->Magnet + "'");
    // Removed before any assertion can leave the test, so a failure leaves no file behind.
    fs::remove(file);
    // With exceptions off, output that is not JSON gives a discarded value, and the assertion can
    // print what node wrote.
    auto j = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << out;

    EXPECT_EQ(j["infoHash"], t->InfoHash);
    EXPECT_EQ(j["name"], "My Clip ü.mp4");
    EXPECT_EQ(j["length"], 700000);
    EXPECT_EQ(j["pieceLength"], 262144);
    EXPECT_EQ(j["lastPieceLength"], 700000 - 2 * 262144);
    std::vector<std::string> pieces;
    for (const auto& d : testing::expected_digests(data, 262144)) pieces.push_back(crypto::to_hex(d));
    EXPECT_EQ(j["pieces"].get<std::vector<std::string>>(), pieces);
    EXPECT_EQ(j["urlList"].get<std::vector<std::string>>(), std::vector<std::string>{ws});
    // The gateway's own announce URL comes first, then the given trackers in their order.
    const std::vector<std::string> announce = {"http://files.example.org:9876/announce", kTrackers[0], kTrackers[1]};
    EXPECT_EQ(j["announce"].get<std::vector<std::string>>(), announce);

    EXPECT_EQ(j["magnet"]["infoHash"], t->InfoHash);
    EXPECT_EQ(j["magnet"]["name"], "My Clip ü.mp4");
    EXPECT_EQ(j["magnet"]["announce"].get<std::vector<std::string>>(), announce);
    EXPECT_EQ(j["magnet"]["urlList"].get<std::vector<std::string>>(), std::vector<std::string>{ws});
}

}  // namespace
}  // namespace torrent
