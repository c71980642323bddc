/*
 * Checks the WebSeed routes end to end, then the statistics, the piece cache and the client
 * detection on their own. The endpoint tests upload patterned data through the fixture, fetch it
 * back by info hash or file hash, and compare the replies with slices of the data kept in memory.
 * The counters are global to the process, so the tests that assert on them start from a reset and
 * depend on exactly the requests they make. A piece is assembled from its chunks on a miss and
 * comes from the shared cache afterwards, which ties the hit and miss counts to the order of
 * requests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "crypto/hash.h"
#include "json/json.h"
#include "torrent/bencode.h"
#include "util/runtime.h"
#include "webseed/webseed.h"
#include "webseed/webseed_stats.h"
#include "webseed_support.h"

namespace webseedtest {
namespace {

using apitest::body_json;
using apitest::kAlice;
using apitest::kBob;
using apitest::pattern;

constexpr int64_t kPiece = 262144;      // piece length of files below 50 MiB
// 1000000 = 3 * 262144 + 213568, so the last piece is shorter than the rest. In the same way 15
// chunks are full and the sixteenth holds 16960 bytes. Changing the size shifts the literal
// offsets, lengths and counts in the tests below.
constexpr std::size_t kSize = 1000000;  // 4 pieces over 16 chunks of 64 KiB

// Gives each test one public file of kSize bytes owned by kAlice. data_ is the reference copy that
// replies are compared with, token_ is the owner's session, and up_ holds both hashes under which
// the file can be fetched.
class WebSeedFileTest : public WebSeedTest {
protected:
    void SetUp() override {
        WebSeedTest::SetUp();
        data_ = pattern(kSize, 7);
        token_ = session(kAlice);
        up_ = upload_file("my file.bin", data_, token_);
        // The piece tests need a torrent. A file stored as a blob would have no info hash, and
        // this fatal check in set-up keeps the test body from running at all.
        ASSERT_FALSE(up_.info_hash.empty());
        webseed::reset_web_seed_state();  // the upload itself leaves no counters, but be sure
    }
    // Sends one request through the router. The default empty token makes it anonymous, so a test
    // that wants the owner or another user has to pass a session.
    apitest::Recorder get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
                          const std::string& method = "GET", const std::string& token = "") {
        return call({.method = method, .target = target, .token = token, .headers = std::move(headers)});
    }
    std::string piece_url(const std::string& hash, const std::string& index) {
        return "/api/webseed/" + hash + "/piece/" + index;
    }

    std::string data_;
    std::string token_;
    Uploaded up_;
};

TEST_F(WebSeedFileTest, PiecesAreTorrentPiecesThatVerifyAgainstTheTorrent) {
    auto t = call({.target = "/api/torrent/" + up_.file_hash});
    ASSERT_EQ(t.status(), 200);
    auto meta = torrent::decode(t.body);
    ASSERT_TRUE(meta.ok()) << meta.error().message();
    const auto* info = meta->find("info");
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->find("piece length")->as_int(), kPiece);
    const std::string& digests = info->find("pieces")->as_string();
    // One raw SHA-1 digest of 20 bytes per piece, joined without separators; the digest of piece i
    // therefore starts at i * 20.
    ASSERT_EQ(digests.size(), 4u * 20);

    // Both hashes must lead to the same pieces, because the torrent and the file routes name the
    // same content.
    for (const std::string& hash : {up_.info_hash, up_.file_hash}) {
        for (int i = 0; i < 4; ++i) {
            auto r = get(piece_url(hash, std::to_string(i)));
            ASSERT_EQ(r.status(), 200) << hash << " piece " << i << ": " << r.body;
            // substr stops at the end of the data, so for i = 3 this yields the 213568 bytes from
            // offset 786432 and the short last piece needs no special case.
            const std::string want = data_.substr(static_cast<std::size_t>(i * kPiece), kPiece);
            EXPECT_EQ(r.body.size(), want.size());
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing a quarter of a megabyte
            // of binary data.
            EXPECT_TRUE(r.body == want) << "piece " << i;
            EXPECT_EQ(crypto::sha1(r.body), digests.substr(static_cast<std::size_t>(i) * 20, 20));
            EXPECT_EQ(r.sent.get("Content-Length"), std::to_string(want.size()));
            EXPECT_EQ(r.sent.get("Content-Type"), "application/octet-stream");
            EXPECT_EQ(r.sent.get("X-WebSeed-Server"), "Quenlow/1.0");
            EXPECT_EQ(r.sent.get("Accept-Ranges"), "bytes");
        }
    }
}

TEST_F(WebSeedFileTest, PieceErrors) {
    auto blob = upload_file("small.txt", "tiny", token_);  // below the blob threshold: no torrent
    struct Case {
        std::string target;
        int status;
        std::string message;
        std::string details;
    };
    const std::string unknown(40, 'e');
    // The index is first parsed, then checked against the range. "-1" and "4" are integers and
    // fail with 404, while "abc", "1x" with its trailing character, and a 20-digit number too
    // large for 64 bits fail with 400. "+2" parses as 2 and is served. The last two rows have a
    // valid index but no torrent behind the hash: one hash is unknown, the other belongs to a
    // blob.
    const std::vector<Case> cases = {
        {piece_url(up_.info_hash, "-1"), 404, "Piece not found", "piece index -1 out of range (0-3)"},
        {piece_url(up_.info_hash, "4"), 404, "Piece not found", "piece index 4 out of range (0-3)"},
        {piece_url(up_.info_hash, "+2"), 200, "", ""},
        {piece_url(up_.info_hash, "abc"), 400, "Invalid piece index", "Piece index must be a valid integer: abc"},
        {piece_url(up_.info_hash, "1x"), 400, "Invalid piece index", "Piece index must be a valid integer: 1x"},
        {piece_url(up_.info_hash, "99999999999999999999"), 400, "Invalid piece index",
         "Piece index must be a valid integer: 99999999999999999999"},
        {piece_url(unknown, "0"), 404, "Piece not found", "file not found for info hash: " + unknown},
        {piece_url(blob.file_hash, "0"), 404, "Piece not found", "torrent info not available"},
    };
    for (const auto& c : cases) {
        auto r = get(c.target);
        EXPECT_EQ(r.status(), c.status) << c.target << ": " << r.body;
        // A served piece has a binary body, so the JSON checks below do not apply to it.
        if (c.status == 200) continue;
        auto v = body_json(r);
        EXPECT_EQ(v["error"]["message"], c.message) << c.target;
        EXPECT_EQ(v["error"]["details"], c.details) << c.target;
        EXPECT_EQ(r.sent.get("Content-Type"), "application/json") << c.target;
    }
    auto post = get(piece_url(up_.info_hash, "0"), {}, "POST");
    EXPECT_EQ(post.status(), 405);
}

TEST_F(WebSeedFileTest, HeadOnPieceGivesLengthWithoutBody) {
    auto r = get(piece_url(up_.info_hash, "3"), {}, "HEAD");
    EXPECT_EQ(r.status(), 200);
    // 1000000 - 786432 = 213568, the length of the short last piece; a fixed piece length would be
    // wrong here.
    EXPECT_EQ(r.sent.get("Content-Length"), std::to_string(kSize - 3 * kPiece));
    EXPECT_TRUE(r.body.empty());
}

TEST_F(WebSeedFileTest, RangesOfAPiece) {
    struct Case {
        std::string range;
        int status;
        int64_t start, end;  // of the piece, for 206
        std::string content_range;
    };
    // Offsets count from the start of the piece and both ends are inclusive. An end past the piece
    // is cut to 262143, so "262000-999999" gives 144 bytes, while a start at 262144 is already
    // outside and gives 416. Another unit than bytes and a list of several ranges are refused with
    // 416 as well, not answered with the whole piece.
    const std::vector<Case> cases = {
        {"bytes=0-99", 206, 0, 99, "bytes 0-99/262144"},
        {"bytes=262000-999999", 206, 262000, 262143, "bytes 262000-262143/262144"},
        // A suffix range is the last bytes of the piece.
        {"bytes=-500", 206, 261644, 262143, "bytes 261644-262143/262144"},
        {"bytes=262144-", 416, 0, 0, "bytes */262144"},
        {"items=0-1", 416, 0, 0, "bytes */262144"},
        {"bytes=0-1,5-6", 416, 0, 0, "bytes */262144"},
    };
    // Piece 1 is used because its offsets differ from those of the file: a reply that took the
    // range as a file offset would return bytes of piece 0 and fail the comparison.
    const std::string piece = data_.substr(static_cast<std::size_t>(kPiece), kPiece);
    for (const auto& c : cases) {
        auto r = get(piece_url(up_.info_hash, "1"), {{"Range", c.range}});
        EXPECT_EQ(r.status(), c.status) << c.range;
        EXPECT_EQ(r.sent.get("Content-Range"), c.content_range) << c.range;
        if (c.status != 206) {
            EXPECT_EQ(r.sent.get("Content-Type"), "application/json") << c.range;
            continue;
        }
        const auto n = static_cast<std::size_t>(c.end - c.start + 1);
        EXPECT_EQ(r.sent.get("Content-Length"), std::to_string(n)) << c.range;
        EXPECT_TRUE(r.body == piece.substr(static_cast<std::size_t>(c.start), n)) << c.range;
    }
}

TEST_F(WebSeedFileTest, WholeFileFormsServeSingleRanges) {
    // The hash alone selects the file. The name or path after it is not matched against the stored
    // name, which the last target shows with a path that was never uploaded.
    const std::vector<std::string> targets = {
        "/api/webseed/" + up_.file_hash + "/my%20file.bin",  // BEP 19: URL + name
        "/api/webseed/" + up_.file_hash + "/",
        "/api/webseed/" + up_.file_hash,
        "/api/webseed/" + up_.info_hash,
        "/api/webseed/" + up_.info_hash + "/files/anything/at/all",
    };
    for (const auto& t : targets) {
        auto whole = get(t);
        ASSERT_EQ(whole.status(), 200) << t << ": " << whole.body.substr(0, 300);
        EXPECT_EQ(whole.sent.get("Content-Length"), std::to_string(kSize)) << t;
        EXPECT_TRUE(whole.body == data_) << t;

        // Spans chunk and piece boundaries; the reply reads only what overlaps.
        auto part = get(t, {{"Range", "bytes=65000-400000"}});
        ASSERT_EQ(part.status(), 206) << t;
        EXPECT_EQ(part.sent.get("Content-Range"), "bytes 65000-400000/1000000") << t;
        EXPECT_EQ(part.sent.get("Content-Length"), "335001") << t;
        EXPECT_TRUE(part.body == data_.substr(65000, 335001)) << t;

        // An open end runs to the last byte, here the final 10 bytes; the next request starts one
        // past that byte and is out of range.
        auto tail = get(t, {{"Range", "bytes=999990-"}});
        EXPECT_EQ(tail.status(), 206) << t;
        EXPECT_TRUE(tail.body == data_.substr(999990)) << t;

        auto bad = get(t, {{"Range", "bytes=1000000-"}});
        EXPECT_EQ(bad.status(), 416) << t;
        EXPECT_EQ(bad.sent.get("Content-Range"), "bytes */1000000") << t;

        // Only GET has ranges: HEAD describes the whole file.
        auto head = get(t, {{"Range", "bytes=10-19"}}, "HEAD");
        EXPECT_EQ(head.status(), 200) << t;
        EXPECT_EQ(head.sent.get("Content-Length"), std::to_string(kSize)) << t;
        EXPECT_TRUE(head.body.empty()) << t;
    }
    // Hashes of info-hash length, of file-hash length and of no valid form get the same 404 with
    // the text as it was sent, so a malformed hash is not a separate error.
    for (const std::string& h : {std::string(40, 'e'), std::string(64, 'e'), std::string("nothex")}) {
        auto r = get("/api/webseed/" + h + "/x.bin");
        EXPECT_EQ(r.status(), 404) << h;
        EXPECT_EQ(body_json(r)["error"]["details"], "No file found for info hash: " + h);
    }
}

TEST_F(WebSeedFileTest, BrowsersMayFetchPiecesAndTheTorrentCrossOrigin) {
    // WebTorrent's piece requests carry Range and Cache-Control, so a browser asks first.
    for (const std::string& t : {"/api/webseed/" + up_.file_hash + "/", "/api/torrent/" + up_.file_hash}) {
        auto pre = get(t,
                       {{"Origin", "http://site.example"},
                        {"Access-Control-Request-Method", "GET"},
                        {"Access-Control-Request-Headers", "cache-control,range"}},
                       "OPTIONS");
        EXPECT_EQ(pre.status(), 204) << t;
        EXPECT_EQ(pre.sent.get("Access-Control-Allow-Origin"), "*") << t;
        EXPECT_EQ(pre.sent.get("Access-Control-Allow-Headers"), "Range, Cache-Control") << t;
        EXPECT_NE(pre.sent.get("Access-Control-Allow-Methods").find("GET"), std::string::npos) << t;
    }
    auto torrent = get("/api/torrent/" + up_.file_hash);
    ASSERT_EQ(torrent.status(), 200);
    EXPECT_EQ(torrent.sent.get("Access-Control-Allow-Origin"), "*");
    // A browser has no DHT: the magnet names where the metadata is.
    auto info = body_json(get("/api/info/" + up_.file_hash));
    const std::string xs = http::encode_query({{"xs", {"http://files.example.test/api/torrent/" + up_.file_hash}}});
    // The leading "&" and trailing "&xt=" pin the parameter as a whole and its place directly
    // before xt. The URL inside it is compared in its query-encoded form.
    EXPECT_NE(info["magnet_link"].get<std::string>().find("&" + xs + "&xt="), std::string::npos) << info["magnet_link"];
}

// A blob has no torrent, so its piece route answers 404, but the whole-file route needs only the
// stored bytes and still honours a range.
TEST_F(WebSeedFileTest, BlobFilesServeRangesToo) {
    const std::string small = pattern(3000, 3);
    auto blob = upload_file("small.bin", small, token_);
    auto r = get("/api/webseed/" + blob.file_hash + "/small.bin", {{"Range", "bytes=100-199"}});
    ASSERT_EQ(r.status(), 206) << r.body;
    EXPECT_TRUE(r.body == small.substr(100, 100));
    EXPECT_EQ(r.sent.get("Content-Range"), "bytes 100-199/3000");
}

TEST_F(WebSeedFileTest, PrivateFilesFollowTheAccessRule) {
    // The change is made directly on the backend after the upload, so the file is the same one
    // that the other tests read anonymously.
    ASSERT_TRUE(backend_->UpdateFileAccess(up_.file_hash, kAlice, "private").ok());
    const std::string bob = session(kBob);
    const std::vector<std::string> targets = {piece_url(up_.info_hash, "0"), piece_url(up_.file_hash, "0"),
                                              "/api/webseed/" + up_.info_hash + "/",
                                              "/api/webseed/" + up_.file_hash + "/my%20file.bin"};
    for (const auto& t : targets) {
        // The empty string is an anonymous caller. Both it and a logged-in stranger get 403 under
        // either hash and on both kinds of route, so the info hash is no way around the rule.
        for (const std::string& who : {std::string(), bob}) {
            auto r = get(t, {}, "GET", who);
            EXPECT_EQ(r.status(), 403) << t;
            auto v = body_json(r);
            EXPECT_EQ(v["error"]["message"], "Access denied");
            EXPECT_EQ(v["error"]["type"], "unauthorized_error");
        }
        EXPECT_EQ(get(t, {}, "GET", token_).status(), 200) << t;
    }
}

// A range request served from memory must see a change of access or a delete made right after.
TEST_F(WebSeedFileTest, AccessChangeOrDeleteAfterACachedReadTakesEffectAtOnce) {
    using Change = std::function<util::Status(storage::Backend&, const std::string& hash)>;
    // One scenario: the file is set to access, read as the owner or anonymously, altered by
    // change, and read again by the same caller, who must then get want.
    struct Case {
        const char* name;
        const char* access;  // before the change
        bool as_owner;
        Change change;
        int want;
    } cases[] = {
        {"made private", "public", false, [](auto& b, auto& h) { return b.UpdateFileAccess(h, kAlice, "private"); },
         403},
        {"made followers", "public", false, [](auto& b, auto& h) { return b.UpdateFileAccess(h, kAlice, "followers"); },
         403},
        {"deleted by owner", "public", false, [](auto& b, auto& h) { return b.DeleteUserFile(h, kAlice); }, 404},
        {"private, deleted by admin", "private", true, [](auto& b, auto& h) { return b.AdminDeleteFile(h); }, 404},
    };
    int seed = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case takes its own seed, 20 to 23, so that it uploads different bytes and does not
        // meet the file that an earlier case restricted or deleted.
        const std::string data = pattern(kSize, seed++);
        auto up = upload_file("f.bin", data, token_);
        ASSERT_TRUE(backend_->UpdateFileAccess(up.file_hash, kAlice, c.access).ok());
        const std::string who = c.as_owner ? token_ : "";
        const std::string requester = c.as_owner ? kAlice : "";
        const std::pair<std::string, std::string> targets[] = {
            {up.file_hash, "/api/webseed/" + up.file_hash + "/f.bin"},
            {up.info_hash, "/api/webseed/" + up.info_hash},
        };
        // The first pass reads by both hashes, so that whatever is remembered for either form is
        // in place before the change.
        for (const auto& [hash, t] : targets) {
            auto r = get(t, {{"Range", "bytes=100-199"}}, "GET", who);
            ASSERT_EQ(r.status(), 206) << t;
            EXPECT_TRUE(r.body == data.substr(100, 100)) << t;
        }
        // Proves that the backend now holds the file in memory for this requester. Without it the
        // test could pass on a plain lookup and say nothing about stale entries.
        ASSERT_NE(backend_->cached_readable_file(up.file_hash, requester), nullptr);
        ASSERT_TRUE(c.change(*backend_, up.file_hash).ok());
        for (const auto& [hash, t] : targets) {
            auto r = get(t, {{"Range", "bytes=100-199"}}, "GET", who);
            EXPECT_EQ(r.status(), c.want) << t;
            auto v = body_json(r);
            if (c.want == 403) {
                EXPECT_EQ(v["error"]["message"], "Access denied") << t;
                EXPECT_EQ(v["error"]["details"], "You do not have permission to access this file") << t;
            } else {
                // The message repeats the hash from the URL, so the info-hash request names the
                // info hash and the file-hash request the file hash.
                EXPECT_EQ(v["error"]["details"], "No file found for info hash: " + hash) << t;
            }
        }
    }
}

TEST_F(WebSeedFileTest, CacheCountsHitsAndMissesAndHealthReportsThem) {
    // The first request misses and fills the cache, the next two hit. The file-hash request that
    // follows also hits, which shows that the cache entry does not depend on the form of the URL:
    // 3 hits and 1 miss in all.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(get(piece_url(up_.info_hash, "0")).status(), 200);
    ASSERT_EQ(get(piece_url(up_.file_hash, "0")).status(), 200);  // same piece, other form of the URL
    // An unknown hash adds a torrent record but neither a hit nor a miss, so the rate stays at 3 /
    // 4.
    ASSERT_EQ(get("/api/webseed/" + std::string(40, 'c') + "/piece/0").status(), 404);

    auto h = get("/api/webseed/health");
    ASSERT_EQ(h.status(), 200);
    auto v = body_json(h);
    EXPECT_EQ(v["status"], "healthy");
    EXPECT_EQ(v["service"], "webseed");
    EXPECT_EQ(v["version"], "1.0");
    for (const char* k : {"storage_backend", "blossom_client", "piece_cache", "url_validation"})
        EXPECT_EQ(v["tests"][k], true) << k;
    const auto& s = v["statistics"];
    EXPECT_EQ(s["cached_pieces"], 1);
    EXPECT_EQ(s["cache_hits"], 3);
    EXPECT_EQ(s["cache_misses"], 1);
    EXPECT_EQ(s["cache_hit_rate"], "75.0%");
    EXPECT_EQ(s["active_torrents"], 3);  // info hash, file hash and the unknown hash
    EXPECT_EQ(s["webseed_files"], 1);
    EXPECT_EQ(s["total_pieces"], 4);
    EXPECT_EQ(s["cache_max_size_mb"], 50.0);
    // One cached piece of 262144 bytes is 0.25 MB. The bandwidth line counts all four replies,
    // cached or not: 4 * 262144 = 1048576 bytes.
    EXPECT_DOUBLE_EQ(s["cache_size_mb"].get<double>(), 0.25);
    EXPECT_EQ(s["bandwidth_served"], "1.00 MB");
    EXPECT_DOUBLE_EQ(webseed::getCacheEfficiency(), 0.75);
}

// Eight threads ask for the same uncached piece. One of them fetches it; the others either wait
// for that fetch or find the finished piece in the cache, and both count as hits.
TEST_F(WebSeedFileTest, ConcurrentRequestsForOnePieceFetchItOnce) {
    std::atomic<int> reads{0};
    // Called once per chunk read. The sleep stretches the fetch to some 80 ms, so the other
    // clients arrive while it is still running instead of after it.
    webseed::set_piece_fetch_observer([&](const std::string&) {
        reads++;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    constexpr int kClients = 8;
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&] {
            // Worker threads only add to an atomic counter; the assertions run on the test thread
            // after the joins, when no request can still touch the observer or the counters.
            if (get(piece_url(up_.info_hash, "2")).body == data_.substr(2 * kPiece, kPiece)) ok++;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, kClients);
    EXPECT_EQ(reads, 4);  // the piece's four 64 KiB chunks, once
    auto stats = webseed::web_seed_stats_snapshot();
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].CacheMisses, 1);
    EXPECT_EQ(stats[0].CacheHits, kClients - 1);
}

// Takes away the file of the first chunk, which piece 0 needs, and puts it back after the failed
// request. A failure must leave nothing in the piece cache, or the second request would repeat it.
TEST_F(WebSeedFileTest, MissingChunkIsNotCachedAndIsRetried) {
    const auto chunks = backend_->GetFileChunks(up_.file_hash);
    ASSERT_TRUE(chunks.ok());
    const std::string path = cfg_.storage.chunk_storage + "/" + (*chunks)[0].ChunkHash;
    const std::string moved = path + ".away";
    ASSERT_EQ(std::rename(path.c_str(), moved.c_str()), 0);
    auto r = get(piece_url(up_.info_hash, "0"));
    EXPECT_EQ(r.status(), 404);
    EXPECT_EQ(body_json(r)["error"]["details"],
              "failed to retrieve piece 0: blob not found: " + (*chunks)[0].ChunkHash);
    EXPECT_EQ(pieces_->count(), 0u);
    ASSERT_EQ(std::rename(moved.c_str(), path.c_str()), 0);
    EXPECT_EQ(get(piece_url(up_.info_hash, "0")).status(), 200);
    // The failed fetch and the retry both count as misses. Index 0 is enough since only one hash
    // was requested.
    EXPECT_EQ(webseed::web_seed_stats_snapshot()[0].CacheMisses, 2);
}

// Each loop counts in its own table: the snapshot is their sum, and the record bound holds
// over all of them.
TEST(WebSeedStats, CountsOfEveryLoopAreSummed) {
    webseed::reset_web_seed_stats();
    const std::string hash(40, 'a');
    // One handler is posted to every loop so that each adds to its own table. With 4 loops the sum
    // is 4 pieces, 400 bytes and 8 hits; with the 3 misses added below, the efficiency is 8 / 11.
    const unsigned loops = util::io_threads();
    std::atomic<unsigned> done{0};
    for (unsigned i = 0; i < loops; ++i)
        boost::asio::post(util::io_loop(i), [&] {
            webseed::updateWebSeedStats(hash, "pieces_served", 1);
            webseed::updateWebSeedStats(hash, "bytes_served", 100);
            webseed::updateWebSeedStats(hash, "cache_hits", 2);
            // A key that is not a hash must be ignored; a record for it would make the snapshot
            // two entries long.
            webseed::updateWebSeedStats("not-a-hash", "pieces_served", 1);
            // Raised last, so once the wait below ends, every update has been made and no handler
            // still uses the captured locals.
            ++done;
        });
    webseed::updateWebSeedStats(hash, "cache_misses", 3);  // off the loops
    while (done < loops) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto stats = webseed::web_seed_stats_snapshot();
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].InfoHash, hash);
    EXPECT_EQ(stats[0].TotalServed, loops);
    EXPECT_EQ(stats[0].BytesServed, 100 * loops);
    EXPECT_EQ(stats[0].CacheHits, 2 * loops);
    EXPECT_EQ(stats[0].CacheMisses, 3);
    EXPECT_DOUBLE_EQ(webseed::getCacheEfficiency(), 2.0 * loops / (2.0 * loops + 3));

    webseed::reset_web_seed_stats();
    EXPECT_TRUE(webseed::web_seed_stats_snapshot().empty());
    // Each number becomes a distinct 40-digit hex key. The first 10000 fill the table to its bound
    // and the remaining 5 get no record.
    for (int i = 0; i < 10005; ++i) webseed::updateWebSeedStats(fmt::format("{:040x}", i + 1), "pieces_served", 1);
    EXPECT_EQ(webseed::web_seed_stats_snapshot().size(), 10000u);
    webseed::reset_web_seed_stats();
    webseed::updateWebSeedStats(hash, "pieces_served", 1);  // room again after the reset
    EXPECT_EQ(webseed::web_seed_stats_snapshot().size(), 1u);
    webseed::reset_web_seed_stats();
}

// Tries the two limits apart, each with the other set too high to matter: by_count may hold 3
// entries, by_size 100 bytes. The default cache then shows the limit on a single piece.
TEST(PieceCache, EvictsLeastRecentlyUsedAndStaysWithinBounds) {
    auto bytes = [](std::size_t n) { return std::make_shared<const std::string>(n, 'x'); };
    webseed::PieceCache by_count(1 << 20, 3);
    by_count.cachePiece("a", bytes(10));
    by_count.cachePiece("b", bytes(10));
    by_count.cachePiece("c", bytes(10));
    // The pause puts a clear gap between the inserts and the read of "a", so their order in time
    // is not left to the clock's resolution.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_NE(by_count.getPieceFromCache("a"), nullptr);  // a is now the most recent
    // A fourth entry exceeds the count. "a" was inserted first but read last, so "b" is the oldest
    // and has to go, leaving 3 * 10 = 30 bytes.
    by_count.cachePiece("d", bytes(10));
    EXPECT_EQ(by_count.count(), 3u);
    EXPECT_EQ(by_count.getPieceFromCache("b"), nullptr);
    EXPECT_NE(by_count.getPieceFromCache("a"), nullptr);
    EXPECT_EQ(by_count.totalSize(), 30);

    webseed::PieceCache by_size(100, 200);
    by_size.cachePiece("small", bytes(5));
    // 5 + 40 + 40 = 85 bytes fit, but the next 40 would make 125, so from p2 on an insert has to
    // evict. The bound is checked after each insert, not just at the end.
    for (int i = 0; i < 5; ++i) {
        by_size.cachePiece("p" + std::to_string(i), bytes(40));
        EXPECT_LE(by_size.totalSize(), 100);
    }
    by_size.cachePiece("p0", bytes(40));  // replacing a key does not count it twice
    EXPECT_LE(by_size.totalSize(), 100);

    webseed::PieceCache big;
    // A piece one byte over the limit is dropped without an error, while one of exactly the limit
    // is kept, so callers cannot assume that a piece they cached is there.
    big.cachePiece("huge", bytes(webseed::PieceCache::kMaxPieceSize + 1));
    EXPECT_EQ(big.count(), 0u);
    big.cachePiece("max", bytes(webseed::PieceCache::kMaxPieceSize));
    EXPECT_EQ(big.count(), 1u);
}

// Runs the two steps as a pair: the description made from the User-Agent is what setWebSeedHeaders
// uses to choose the extra headers, so a change to its wording can change the headers too.
TEST(WebSeedClients, DescriptionAndHeadersFollowTheUserAgent) {
    struct Case {
        std::string ua;
        std::string description;
        std::vector<std::pair<std::string, std::string>> headers;  // beyond the common ones
    };
    const std::vector<Case> cases = {
        {"curl/8.0", "HTTP-Tool (curl/8.0)", {}},
        {"Wget/1.21 wget", "HTTP-Tool (Wget/1.21 wget)", {}},
        {"qBittorrent/4.6 libtorrent",
         "qBittorrent (qBittorrent/4.6 libtorrent)",
         {{"Connection", "keep-alive"}, {"X-Accel-Buffering", "no"}}},
        {"Transmission/4.0",
         "Transmission (Transmission/4.0)",
         {{"Server", "nginx/1.0"}, {"Connection", "keep-alive"}}},
        {"libtorrent/2.0.8.0",
         "libtorrent (libtorrent/2.0.8.0)",
         {{"Connection", "keep-alive"}, {"X-Content-Duration", "0"}}},
        {"my-ltorrent/1", "libtorrent (my-ltorrent/1)", {{"X-Content-Duration", "0"}}},
        {"WebTorrent/2.0",
         "WebTorrent (WebTorrent/2.0)",
         {{"Access-Control-Allow-Origin", "*"},
          {"Access-Control-Allow-Methods", "GET, HEAD"},
          {"Access-Control-Allow-Headers", "Range"},
          {"Access-Control-Expose-Headers", "Content-Length, Content-Range"}}},
        {"aria2/1.36.0", "aria2 (aria2/1.36.0)", {}},
        {"", "Unknown ()", {}},
    };
    for (const auto& c : cases) {
        http::Request req;
        // An empty agent is tested by leaving the header out, which must give "Unknown ()" and no
        // failure.
        if (!c.ua.empty()) req.headers.set("User-Agent", c.ua);
        const std::string d = webseed::detectBitTorrentClient(req);
        EXPECT_EQ(d, c.description);
        apitest::Recorder w;
        // Length 0 means that the length is not known or not stated, so no Content-Length may
        // appear; the call after the loop covers a real length.
        webseed::setWebSeedHeaders(w, 0, d);
        const auto& h = w.header();
        EXPECT_EQ(h.get("X-WebSeed-Server"), "Quenlow/1.0") << c.ua;
        EXPECT_FALSE(h.has("Content-Length")) << c.ua;
        for (const auto& [k, v] : c.headers) EXPECT_EQ(h.get(k), v) << c.ua << " " << k;
        EXPECT_EQ(h.get("Content-Security-Policy"), "sandbox; default-src 'none'") << c.ua;
        EXPECT_EQ(h.get("X-Content-Type-Options"), "nosniff") << c.ua;
        if (c.headers.empty()) {
            // Exactly the common headers and nothing else; adding a header for all clients means
            // raising this count.
            EXPECT_EQ(h.fields().size(), 6u) << c.ua;
        }
    }
    apitest::Recorder w;
    webseed::setWebSeedHeaders(w, 1234, "Unknown ()");
    EXPECT_EQ(w.header().get("Content-Length"), "1234");
}

}  // namespace
}  // namespace webseedtest

namespace webseedtest {
namespace {

// The chunk size setting changes between two uploads of the same bytes: the second upload finds
// the file stored with the old chunks, and the WebSeed must serve those, not a table cut anew.
TEST_F(WebSeedTest, ADuplicateUploadAfterTheChunkSizeChangedServesTheStoredBytes) {
    const std::string data = pattern(kSize, 11);
    const auto first = upload_file("same.bin", data, session(kAlice));
    ASSERT_FALSE(first.file_hash.empty());

    // At the new size the file would be cut into 10 chunks. The 16 expected below is the old
    // table, 1000000 / 65536 rounded up, and shows that the second upload did not replace it.
    cfg_.storage.chunk_size = 100000;  // was 64 KiB
    restart();
    // restart() leaves the router without the WebSeed routes, so the piece requests below depend
    // on this call.
    mount();
    const auto second = upload_file("same.bin", data, session(kBob));
    ASSERT_EQ(second.file_hash, first.file_hash);
    EXPECT_EQ(body_json(call({.target = "/api/info/" + second.file_hash}))["chunks"], 16);

    // No piece was requested before the restart, so the first pass has to build each piece from
    // the stored chunks. Offsets taken from a 100000-byte table would give wrong bytes here.
    for (const std::string& hash : {second.info_hash, second.file_hash}) {
        for (int i = 0; i < 4; ++i) {
            auto r = call({.target = "/api/webseed/" + hash + "/piece/" + std::to_string(i)});
            ASSERT_EQ(r.status(), 200) << r.body;
            EXPECT_TRUE(r.body == data.substr(static_cast<std::size_t>(i * kPiece), kPiece)) << "piece " << i;
        }
    }
    // The ordinary download reads the same chunk table, so it is checked too.
    auto whole = call({.target = "/api/download/" + second.file_hash});
    ASSERT_EQ(whole.status(), 200);
    EXPECT_TRUE(whole.body == data);
}

}  // namespace
}  // namespace webseedtest
