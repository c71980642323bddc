/*
 * Checks the torrent library from piece hashing up to finished metainfo and magnet links. Inputs
 * are generated bytes, and the digests they are compared with come from the helpers rather than
 * from the hasher under test. The metainfo tests decode the produced bytes again and look at the
 * resulting dictionary, so encoder and decoder are exercised together, while the magnet and URL
 * tests mostly compare whole strings. No state is kept between tests.
 */
#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "torrent/bencode.h"
#include "torrent/torrent.h"
#include "torrent_support.h"

namespace torrent {
namespace {

using testing::decode_or_die;
using testing::expected_digests;
using testing::file_bytes;
using testing::make_file;

constexpr const char* kHash = "ab12000000000000000000000000000000000000000000000000000000000000";

// A null list, which is what find gives for an absent key, becomes an empty vector, so a missing
// key shows up as a failed comparison instead of a null dereference.
std::vector<std::string> strings(const Value* list) {
    std::vector<std::string> out;
    if (list == nullptr) return out;
    for (const auto& v : list->as_list()) out.push_back(v.as_string());
    return out;
}

TEST(PieceLength, FollowsSizeTable) {
    struct Case {
        int64_t size, want;
    };
    // The steps lie at 50 MiB, 500 MiB and 2 GiB, and a size equal to a step already gets the
    // larger piece: 52428799 gives 256 KiB pieces, 52428800 gives 512 KiB.
    const Case cases[] = {
        {0, 262144},          {52428799, 262144},    {52428800, 524288},    {524287999, 524288},
        {524288000, 1048576}, {2147483647, 1048576}, {2147483648, 2097152}, {int64_t{1} << 40, 2097152},
    };
    for (const auto& c : cases) EXPECT_EQ(calculatePieceLength(c.size), c.want) << c.size;
}

TEST(PieceHasher, SameDigestsForAnySlicing) {
    const std::string data = file_bytes(600000);  // two full 256 KiB pieces and a short one
    const auto want = expected_digests(data, 262144);
    ASSERT_EQ(want.size(), 3u);
    // Slices of 7 and 262145 bytes do not divide the piece length, so some updates straddle a
    // piece boundary. The last slice passes all three pieces in a single update.
    for (std::size_t slice :
         {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{262144}, std::size_t{262145}, data.size()}) {
        PieceHasher h(262144);
        for (std::size_t off = 0; off < data.size(); off += slice) h.update(std::string_view(data).substr(off, slice));
        auto pieces = h.finish();
        ASSERT_EQ(pieces.size(), want.size()) << slice;
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(pieces[i].Hash, want[i]) << "slice " << slice << " piece " << i;
            EXPECT_EQ(pieces[i].Index, static_cast<int64_t>(i));
        }
        // The last piece reports its real length, 600000 - 524288 = 75712, not the nominal piece
        // length.
        EXPECT_EQ(pieces[2].Length, 600000 - 2 * 262144);
    }
}

// finish must not add a piece when nothing is pending: data that ends on a boundary gives two
// pieces, and a hasher that was never updated gives none.
TEST(PieceHasher, ExactMultipleHasNoEmptyTrailingPiece) {
    const std::string data = file_bytes(2 * 262144);
    PieceHasher h(262144);
    h.update(data);
    EXPECT_EQ(h.finish().size(), 2u);
    PieceHasher empty(262144);
    EXPECT_TRUE(empty.finish().empty());
}

TEST(PieceHasher, HashPiecesReadsSourceAndPropagatesErrors) {
    const std::string data = file_bytes(300000);
    std::size_t pos = 0;
    auto pieces = hash_pieces(
        [&](char* buf, std::size_t n) -> util::Result<std::size_t> {
            // Clamping to the bytes left makes the source return 0 once pos reaches the end, which
            // is how it signals the end of data. Of the 300000 bytes, 37856 fall into the second
            // piece.
            n = std::min(n, data.size() - pos);
            std::copy_n(data.data() + pos, n, buf);
            pos += n;
            return n;
        },
        262144);
    ASSERT_TRUE(pieces.ok());
    ASSERT_EQ(pieces->size(), 2u);
    EXPECT_EQ((*pieces)[1].Hash, expected_digests(data, 262144)[1]);

    // An error from the source has to end the hashing and reach the caller with its message
    // unchanged.
    auto failed =
        hash_pieces([](char*, std::size_t) -> util::Result<std::size_t> { return util::Error("disk gone"); }, 262144);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "disk gone");
}

TEST(CreateTorrent, MetainfoParsesBackWithVerifiablePieces) {
    const std::string data = file_bytes(600000);
    const std::string ws = WebSeedURL("http://files.example.org:9876", kHash);
    auto t = CreateTorrent(make_file("clip.mp4", data, ws), {"udp://t.example:1337/announce"},
                           "http://files.example.org:9876", {{"files.example.org", 6881}});
    ASSERT_TRUE(t.ok()) << t.error().message();

    Value meta = decode_or_die(t->TorrentData);
    const Value* info = meta.find("info");
    ASSERT_NE(info, nullptr);
    // Hashing the re-encoded dictionary gives the same info hash only if decode and encode
    // reproduce the original bytes, so this also checks that the info dictionary was written in
    // canonical form.
    EXPECT_EQ(t->InfoHash, crypto::sha1_hex(encode(*info)));
    EXPECT_TRUE(crypto::is_lower_hex(t->InfoHash, 40));

    // The info dictionary holds exactly these four keys.
    std::vector<std::string> keys;
    for (const auto& [k, v] : info->as_dict()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"length", "name", "piece length", "pieces"}));
    EXPECT_EQ(info->find("length")->as_int(), 600000);
    EXPECT_EQ(info->find("name")->as_string(), "clip.mp4");
    EXPECT_EQ(info->find("piece length")->as_int(), 262144);
    // The pieces value is one string of raw digests joined without separators, here 3 * 20 = 60
    // bytes.
    std::string want_pieces;
    for (const auto& d : expected_digests(data, 262144)) want_pieces += d;
    EXPECT_EQ(info->find("pieces")->as_string(), want_pieces);

    EXPECT_EQ(strings(meta.find("url-list")), std::vector<std::string>{ws});
    EXPECT_EQ(ws, "http://files.example.org:9876/api/webseed/" + std::string(kHash) + "/");
    EXPECT_EQ(strings(meta.find("nodes")), std::vector<std::string>{"files.example.org:6881"});
    EXPECT_EQ(meta.find("announce")->as_string(), "http://files.example.org:9876/announce");

    // Comparing the complete key list also proves that no extra top-level key gets in.
    std::vector<std::string> top;
    for (const auto& [k, v] : meta.as_dict()) top.push_back(k);
    EXPECT_EQ(top, (std::vector<std::string>{"announce", "announce-list", "info", "nodes", "url-list"}));
}

TEST(CreateTorrent, AnnounceListAndMagnetTrackers) {
    struct Case {
        const char* name;
        std::string gateway;
        std::vector<std::string> trackers;
        std::string announce;  // "" = key absent
        std::vector<std::string> tiers;
    };
    // The gateway URL gets /announce appended and goes ahead of the given trackers, and the first
    // tier is also the announce value. With neither gateway nor trackers, both keys are left out.
    const Case cases[] = {
        {"nothing", "", {}, "", {}},
        {"trackers only", "", {"udp://a:1", "udp://b:2"}, "udp://a:1", {"udp://a:1", "udp://b:2"}},
        {"gateway first, duplicates kept",
         "http://g:1",
         {"udp://a:1", "udp://a:1"},
         "http://g:1/announce",
         {"http://g:1/announce", "udp://a:1", "udp://a:1"}},
    };
    const std::string data = file_bytes(1000);
    for (const auto& c : cases) {
        auto t = CreateTorrent(make_file("f", data, ""), c.trackers, c.gateway, {});
        ASSERT_TRUE(t.ok()) << c.name;
        Value meta = decode_or_die(t->TorrentData);
        if (c.announce.empty()) {
            EXPECT_EQ(meta.find("announce"), nullptr) << c.name;
            EXPECT_EQ(meta.find("announce-list"), nullptr) << c.name;
        } else {
            EXPECT_EQ(meta.find("announce")->as_string(), c.announce) << c.name;
            std::vector<std::string> tiers;
            for (const auto& tier : meta.find("announce-list")->as_list()) {
                ASSERT_EQ(tier.as_list().size(), 1u) << c.name;
                tiers.push_back(tier.as_list()[0].as_string());
            }
            EXPECT_EQ(tiers, c.tiers) << c.name;
        }
        std::size_t tr = 0;
        // Searching on from p + 1 finds the next match instead of the same one again.
        for (std::size_t p = t->Magnet.find("&tr="); p != std::string::npos; p = t->Magnet.find("&tr=", p + 1)) ++tr;
        EXPECT_EQ(tr, c.tiers.size()) << c.name;
        EXPECT_EQ(meta.find("url-list"), nullptr) << c.name;
        EXPECT_EQ(t->Magnet.find("ws="), std::string::npos) << c.name;
    }
}

// An entry needs both a host and a non-zero port. When none qualifies, the nodes key is omitted
// rather than stored as an empty list.
TEST(CreateTorrent, NodesSkipIncompleteEntriesAndKeepOrder) {
    const std::string data = file_bytes(10);
    auto t = CreateTorrent(make_file("f", data, ""), {}, "",
                           {{"files.example.org", 6881}, {"", 6881}, {"10.0.0.1", 0}, {"10.0.0.2", 7000}});
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(strings(decode_or_die(t->TorrentData).find("nodes")),
              (std::vector<std::string>{"files.example.org:6881", "10.0.0.2:7000"}));
    auto none = CreateTorrent(make_file("f", data, ""), {}, "", {{"", 1}});
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(decode_or_die(none->TorrentData).find("nodes"), nullptr);
}

TEST(CreateTorrent, DeterministicOutput) {
    const std::string data = file_bytes(5000);
    auto a = CreateTorrent(make_file("f", data, "http://h/api/webseed/x/"), {"udp://a:1"}, "http://h", {{"h", 1}});
    auto b = CreateTorrent(make_file("f", data, "http://h/api/webseed/x/"), {"udp://a:1"}, "http://h", {{"h", 1}});
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->TorrentData, b->TorrentData);
    EXPECT_EQ(a->InfoHash, b->InfoHash);
    EXPECT_EQ(a->Magnet, b->Magnet);
    EXPECT_EQ(a->TorrentData.find("creation date"), std::string::npos);
}

TEST(CreateTorrent, RefusesPiecesThatDoNotMatchTheFile) {
    const std::string data = file_bytes(600000);
    FileInfo short_digest = make_file("f", data, "");
    short_digest.Pieces[1].Hash.pop_back();
    FileInfo missing_piece = make_file("f", data, "");
    missing_piece.Pieces.pop_back();
    FileInfo chunk_text = make_file("f", data, "");  // hex text is 20 bytes too, but the count must fit
    chunk_text.Pieces.push_back(PieceInfo{3, std::string(20, 'a'), "", 262144});
    // 600000 bytes need three pieces. The variants have a 19-byte digest, only two pieces, and
    // four pieces whose digests all have the right length, so digest size and piece count must
    // both be checked.
    for (const auto* f : {&short_digest, &missing_piece, &chunk_text}) {
        auto t = CreateTorrent(*f, {}, "", {});
        ASSERT_FALSE(t.ok());
        EXPECT_EQ(t.error().message().rfind("error marshaling torrent: ", 0), 0u) << t.error().message();
    }
}

// Spaces become +, and the : and / of the URLs are percent-encoded, but urn:btih: keeps its
// colons. The hash goes in as 20 raw bytes and comes out as hex.
TEST(Magnet, FormEncodedAndSortedByKey) {
    const std::string hash = crypto::sha1("x");
    const std::string ws = WebSeedURL("http://localhost:9876", kHash);
    std::string m = generateMagnetLink("My Video.mp4", {"http://localhost:9876/announce"}, ws, hash);
    EXPECT_EQ(m,
              "magnet:?dn=My+Video.mp4&tr=http%3A%2F%2Flocalhost%3A9876%2Fannounce"
              "&ws=http%3A%2F%2Flocalhost%3A9876%2Fapi%2Fwebseed%2F" +
                  std::string(kHash) + "%2F&xt=urn:btih:" + crypto::to_hex(hash));

    EXPECT_EQ(
        generateMagnetLink("Café ü~_-.mkv", {"udp://b", "udp://a"}, "", hash),
        "magnet:?dn=Caf%C3%A9+%C3%BC~_-.mkv&tr=udp%3A%2F%2Fb&tr=udp%3A%2F%2Fa&xt=urn:btih:" + crypto::to_hex(hash));
}

// The info dictionary keeps the name as raw UTF-8, since escaping it there would change the stored
// file name and with it the info hash.
TEST(Magnet, NameStaysUnescapedInsideInfo) {
    const std::string data = file_bytes(100);
    auto t = CreateTorrent(make_file("Café ü.mkv", data, ""), {}, "", {});
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(decode_or_die(t->TorrentData).find("info")->find("name")->as_string(), "Café ü.mkv");
    EXPECT_NE(t->Magnet.find("dn=Caf%C3%A9+%C3%BC.mkv&"), std::string::npos);
    EXPECT_NE(t->Magnet.find("xt=urn:btih:" + t->InfoHash), std::string::npos);
}

TEST(Urls, WebSeedURLAndPublicHost) {
    EXPECT_EQ(WebSeedURL("https://files.example.org/", "h"), "https://files.example.org/api/webseed/h/");
    EXPECT_EQ(WebSeedURL("https://files.example.org", "h"), "https://files.example.org/api/webseed/h/");
    EXPECT_TRUE(validateWebSeedURL(WebSeedURL("http://x", "h")));

    struct Case {
        std::string url, host;
    };
    // The host comes back without scheme, port, path or IPv6 brackets, and text that is not a URL
    // gives an empty string.
    const Case cases[] = {
        {"http://localhost:9876", "localhost"},
        {"https://files.example.org", "files.example.org"},
        {"http://10.1.2.3:80/base/", "10.1.2.3"},
        {"http://[::1]:9876", "::1"},
        {"not a url", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(public_host(c.url), c.host) << c.url;
}

TEST(Urls, ValidateWebSeedURLChecksTrailingSlashFirst) {
    ::testing::internal::CaptureStderr();
    // This URL lacks both the slash and the path, yet only the slash is reported, so the check
    // stops at its first finding. Each capture has to be ended by GetCapturedStderr before the
    // next one starts.
    EXPECT_FALSE(validateWebSeedURL("http://x/abc"));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("missing trailing slash"), std::string::npos);
    EXPECT_EQ(log.find("missing /webseed/ path"), std::string::npos);

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(validateWebSeedURL("http://x/abc/"));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("missing /webseed/ path"), std::string::npos);
}

}  // namespace
}  // namespace torrent
