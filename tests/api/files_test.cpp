/*
 * Checks the download, info, torrent and list routes against small files kept as blobs and larger
 * ones split into chunks. Most tests upload through the base fixture, use the returned hash in
 * later requests, and compare the recorded status, headers and body. Some change the store through
 * backend_ or on disk in between, to make a file private, delete it or take away a chunk. The last
 * two tests run a real server on a loopback port and read raw bytes from a socket, because framing
 * and dropped connections do not show in recorded calls.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "api/files.h"
#include "api_support.h"
#include "catalog/catalog.h"
#include "crypto/hash.h"
#include "http/server.h"
#include "json/json.h"

namespace apitest {
namespace {

// Adds two logged-in users to the base fixture. An empty token stands for an anonymous client
// throughout.
class FilesTest : public ApiTest {
protected:
    // The base set-up runs first, since the sessions are created on what it builds.
    void SetUp() override {
        ApiTest::SetUp();
        alice_ = session(kAlice);
        bob_ = session(kBob);
    }
    // Expects 200 for any token, the empty one included: a requester who may read nothing gets an
    // empty list, not a refusal.
    json::Value list(const std::string& token) {
        auto r = call({.target = "/api/files", .token = token});
        EXPECT_EQ(r.status(), 200) << r.body;
        return body_json(r);
    }
    std::string alice_, bob_;
};

// A well-formed hash that names nothing gives 404, a malformed one 400. The two malformed cases
// fail separately: 63 characters is too short, while 63 plus a g has the right length but a digit
// that is not hexadecimal.
TEST_F(FilesTest, RefusalsBeforeLookup) {
    const std::string unknown(64, 'e');
    struct Case {
        Call call;
        int status;
        std::string message;
        std::string details;
    };
    const Case cases[] = {
        {{.target = "/api/download/" + unknown}, 404, "File not found", "No file found with hash: " + unknown},
        {{.target = "/api/info/" + unknown}, 404, "File not found", "No file found with hash: " + unknown},
        {{.target = "/api/torrent/" + unknown}, 404, "File not found", "No file found with hash: " + unknown},
        {{.method = "HEAD", .target = "/api/download/" + unknown}, 404, "", ""},
        {{.target = "/api/torrent/" + std::string(63, 'a')},
         400,
         "Invalid file hash format",
         "file hash must be 64 characters long"},
        {{.target = "/api/download/" + std::string(63, 'a') + "g"},
         400,
         "Invalid file hash format",
         "file hash must contain only hexadecimal characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call.target);
        auto r = call(c.call);
        EXPECT_EQ(r.status(), c.status);
        // A HEAD answer has no body, so there is no JSON to parse and the status is all that can
        // be compared.
        if (c.call.method == "HEAD") continue;
        auto v = body_json(r);
        EXPECT_EQ(v["error"]["message"], c.message);
        EXPECT_EQ(v["error"]["details"], c.details);
    }
}

// Runs each requester against each route for both kinds of storage, so that a check made on one
// path but forgotten on another shows up.
TEST_F(FilesTest, PrivateFileIsForItsOwnerOnly) {
    const std::string blob = uploaded("secret.txt", "top secret", alice_);
    const std::string chunked = uploaded("secret.bin", pattern(10000, 2), alice_);
    // Files are uploaded first and made private afterwards through the backend, which wants the
    // owner's key along with the hash.
    for (const auto& h : {blob, chunked}) ASSERT_TRUE(backend_->UpdateFileAccess(h, kAlice, "private").ok());

    struct Case {
        const char* who;
        std::string token;
        int status;
    };
    const Case cases[] = {{"owner", alice_, 200}, {"other user", bob_, 403}, {"anonymous", "", 403}};
    for (const auto& c : cases) {
        for (const auto& route : {"/api/download/", "/api/info/", "/api/torrent/"}) {
            for (const auto& h : {blob, chunked}) {
                // A blob has no torrent, so even its owner would get 404 here and the expected 200
                // would not hold.
                if (std::string(route) == "/api/torrent/" && h == blob) continue;
                SCOPED_TRACE(std::string(c.who) + " " + route + h.substr(0, 8));
                auto r = call({.target = route + h, .token = c.token});
                EXPECT_EQ(r.status(), c.status) << r.body;
                // What its owner gets must not be kept by a shared cache for the next client.
                if (r.status() == 200 && std::string(route) != "/api/info/") {
                    EXPECT_EQ(r.sent.get("Cache-Control"), "private, max-age=3600");
                }
                if (c.status == 403) {
                    EXPECT_EQ(body_json(r)["error"]["type"], "unauthorized_error");
                }
            }
        }
        // The list leaves private files out rather than refusing: the owner counts 2, while the
        // others, who got 403 above, count 0.
        EXPECT_EQ(list(c.token)["count"], c.status == 200 ? 2 : 0) << c.who;
    }
}

// Runs the same checks on a blob and on a chunked file, since a client should not be able to tell
// from the answer how the file is stored.
TEST_F(FilesTest, DownloadSendsTheWholeFileOrOneRangeWithItsLength) {
    const std::string small = "a small blob";
    const std::string large = pattern(200000, 4);  // four chunks, the last one short
    struct Case {
        const char* name;
        std::string data;
        const char* type;
    };
    const Case cases[] = {{"note.txt", small, "text/plain; charset=utf-8"},
                          {"large.bin", large, "application/octet-stream"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string hash = uploaded(c.name, c.data, alice_);
        auto get = call({.target = "/api/download/" + hash});
        EXPECT_EQ(get.status(), 200);
        EXPECT_EQ(get.body, c.data);
        EXPECT_EQ(get.sent.get("ETag"), "\"" + hash + "\"");
        EXPECT_EQ(get.sent.get("Content-Length"), std::to_string(c.data.size()));
        EXPECT_EQ(get.sent.get("Accept-Ranges"), "bytes");
        EXPECT_EQ(get.sent.get("Content-Type"), c.type);
        EXPECT_EQ(get.sent.get("Cache-Control"), "public, max-age=3600");
        EXPECT_EQ(get.sent.get("Content-Disposition"), std::string("attachment; filename=\"") + c.name + "\"");

        // Both ends of a byte range are inclusive, so 0-9 is ten bytes. Content-Range gives the
        // size of the whole file after the slash, not that of the part.
        auto first = call({.target = "/api/download/" + hash, .headers = {{"Range", "bytes=0-9"}}});
        EXPECT_EQ(first.status(), 206);
        EXPECT_EQ(first.body, c.data.substr(0, 10));
        EXPECT_EQ(first.sent.get("Content-Range"), "bytes 0-9/" + std::to_string(c.data.size()));

        // HEAD ignores a range: only GET has one.
        auto head = call({.method = "HEAD", .target = "/api/download/" + hash, .headers = {{"Range", "bytes=0-9"}}});
        EXPECT_EQ(head.status(), 200);
        EXPECT_EQ(head.body, "");
        EXPECT_EQ(head.sent.get("Content-Length"), std::to_string(c.data.size()));
    }
}

// Downloads say what they are, from the name or else the first bytes, and never let the browser
// guess or run them: types a browser would run only download, in a sandbox.
TEST_F(FilesTest, DownloadsCarryTheirRealTypeAndActiveTypesOnlyDownload) {
    // The eight bytes are the PNG signature, which lets the type be found when the name says
    // nothing. The pattern behind it is filler, not a valid image.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + pattern(100, 1);
    // Large enough to be stored in chunks, so the first bytes have to come from a chunk instead of
    // a blob.
    const std::string large_png = std::string("\x89PNG\r\n\x1a\n", 8) + pattern(100000, 2);
    struct Case {
        std::string name, data, type;
    };
    // The name decides first, whatever the letter case: photo.PNG is a PNG. Without an extension
    // the first bytes are used, as for picture, whose extra x gives it content and a hash of its
    // own. README shows the limit of that: its bytes look like HTML, yet it stays
    // application/octet-stream, so content alone does not yield a type a browser would run.
    const Case cases[] = {
        {"notes.txt", "plain words", "text/plain; charset=utf-8"},
        {"data.json", "{\"a\":1}", "application/json"},
        {"photo.PNG", png, "image/png"},
        {"doc.pdf", "%PDF-1.7 ...", "application/pdf"},
        {"song.mp3", "ID3 fake", "audio/mpeg"},
        {"clip.mp4", pattern(300, 3), "video/mp4"},
        {"page.html", "<script>alert(1)</script>", "text/html; charset=utf-8"},
        {"icon.svg", "<svg onload=alert(1)>", "image/svg+xml"},
        {"app.js", "alert(1)", "text/javascript; charset=utf-8"},
        {"feed.xml", "<x/>", "text/xml; charset=utf-8"},
        {"picture", png + "x", "image/png"},
        {"big picture", large_png, "image/png"},
        {"README", "<html><script>alert(1)</script>", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string hash = uploaded(c.name, c.data, alice_);
        // HEAD must announce the same type and the same protective headers as GET, because clients
        // may decide from it what to do with the file.
        for (const std::string method : {"GET", "HEAD"}) {
            auto r = call({.method = method, .target = "/api/download/" + hash});
            ASSERT_EQ(r.status(), 200) << r.body;
            EXPECT_EQ(r.sent.get("Content-Type"), c.type);
            EXPECT_EQ(r.sent.get("X-Content-Type-Options"), "nosniff");
            EXPECT_EQ(r.sent.get("Content-Security-Policy"), "sandbox; default-src 'none'");
            EXPECT_EQ(r.sent.get("Content-Disposition"), "attachment; filename=\"" + c.name + "\"");
        }
    }
}

// Only chunked files have a torrent. The download name comes from the stored name, with characters
// replaced or removed, plus .torrent.
TEST_F(FilesTest, TorrentFileAndItsDownloadName) {
    const std::string chunked = uploaded("my video.final.mp4", pattern(9000, 5), alice_);
    const std::string blob = uploaded("b.txt", "blob", alice_);

    auto get = call({.target = "/api/torrent/" + chunked});
    ASSERT_EQ(get.status(), 200);
    EXPECT_EQ(get.sent.get("Content-Type"), "application/x-bittorrent");
    EXPECT_EQ(get.sent.get("Content-Disposition"), "attachment; filename=\"my_video.final.mp4.torrent\"");
    // GET and HEAD must declare the same length, although HEAD sends nothing.
    EXPECT_EQ(get.sent.get("Content-Length"), std::to_string(get.body.size()));
    auto head = call({.method = "HEAD", .target = "/api/torrent/" + chunked});
    EXPECT_EQ(head.sent.get("Content-Length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.body, "");

    auto none = call({.target = "/api/torrent/" + blob});
    // The status is the same as for an unknown hash, so the message is what tells a client that
    // the file exists but has no torrent.
    EXPECT_EQ(none.status(), 404);
    EXPECT_EQ(body_json(none)["error"]["message"], "Torrent not available");

    struct Name {
        std::string in, out;
    };
    // Spaces turn into underscores and each pair of dots is removed. In a...b the first two dots
    // go and one is left, giving a.b; in video..final both go and the words join. An empty name
    // becomes download.
    const Name names[] = {{"my video..final.mp4", "my_videofinal.mp4.torrent"},
                          {"", "download.torrent"},
                          {"a...b", "a.b.torrent"},
                          {"plain.iso", "plain.iso.torrent"}};
    for (const auto& n : names) EXPECT_EQ(api::torrent_download_name(n.in), n.out) << n.in;
}

// A blob reports 0 chunks in its info but 1 in the list, and clients see both values, so neither
// can be changed to match the other without notice. A chunked file reports the same number in
// both: 140000 bytes make 3.
TEST_F(FilesTest, InfoAndListCountChunksDifferentlyForBlobs) {
    const std::string blob = uploaded("clip.mp4", "tiny video bytes", alice_);
    const std::string chunked = uploaded("data.bin", pattern(140000, 6), alice_);

    auto bi = body_json(call({.target = "/api/info/" + blob}));
    EXPECT_EQ(bi["chunks"], 0);
    EXPECT_EQ(bi["name"], "clip.mp4");
    EXPECT_EQ(bi["is_video"], true);
    EXPECT_EQ(bi["mime_type"], "video/mp4");
    // Checks the kind of value only: these bytes are not a real video, so no particular duration
    // can be expected.
    EXPECT_TRUE(bi["duration"].is_number());
    EXPECT_FALSE(bi.contains("torrent_hash"));

    auto ci = body_json(call({.target = "/api/info/" + chunked}));
    EXPECT_EQ(ci["chunks"], 3);
    EXPECT_EQ(ci["size"], 140000);
    EXPECT_TRUE(ci.contains("magnet_link"));
    EXPECT_FALSE(ci.contains("is_video"));

    auto l = list("");
    ASSERT_EQ(l["count"], 2);
    // Indexed by hash so that the checks below do not depend on the order of the list.
    std::map<std::string, json::Value> by_hash;
    for (const auto& f : l["files"]) by_hash[f["file_hash"]] = f;
    EXPECT_EQ(by_hash[blob]["chunks"], 1);
    EXPECT_EQ(by_hash[chunked]["chunks"], 3);
    EXPECT_EQ(by_hash[chunked]["torrent_hash"], ci["torrent_hash"]);
}

// Takes every answer before the restart and compares it with the one after, which shows that
// torrents, info and list can be rebuilt from what is stored.
TEST_F(FilesTest, RestartKeepsTorrentsInfoAndList) {
    const std::string blob = uploaded("small.mp4", "small video", alice_);
    const std::string chunked = uploaded("movie.mp4", pattern(150000, 8), alice_);
    const std::string torrent_before = call({.target = "/api/torrent/" + chunked}).body;
    const json::Value info_before = body_json(call({.target = "/api/info/" + chunked}));
    const json::Value blob_before = body_json(call({.target = "/api/info/" + blob}));
    const json::Value list_before = list("");

    restart();
    // The records start out empty after a restart, so the matching answers below cannot come from
    // memory left over from the uploads.
    EXPECT_TRUE(gateway_->records().torrent_info_hashes().empty());

    auto t = call({.target = "/api/torrent/" + chunked});
    EXPECT_EQ(t.status(), 200);
    // Compared byte for byte: a torrent that differed in its info part would have another info
    // hash and no longer match magnet links already handed out.
    EXPECT_EQ(t.body, torrent_before);
    EXPECT_EQ(body_json(call({.target = "/api/info/" + chunked})), info_before);
    EXPECT_EQ(body_json(call({.target = "/api/info/" + blob})), blob_before);
    auto after = list("");
    EXPECT_EQ(after, list_before);
    ASSERT_EQ(after["count"], 2);
    EXPECT_EQ(after["files"][0]["file_hash"], chunked);  // newest first

    const std::string ih = info_before["torrent_hash"];
    // The requests since the restart have put the torrent back into the records. There is one
    // entry for two files, as the blob has no torrent.
    EXPECT_EQ(gateway_->records().torrent_info_hashes(), std::vector<std::string>{ih});
    EXPECT_TRUE(gateway_->records().has_info_hash(ih));
    EXPECT_FALSE(gateway_->records().has_info_hash(std::string(40, '0')));
}

TEST_F(FilesTest, DeletedFileIsListedForNoOne) {
    const std::string hash = uploaded("gone.bin", pattern(8000, 9), alice_);
    // Proves that the file was listed at first; otherwise the zero counts below would mean
    // nothing.
    ASSERT_EQ(list(alice_)["count"], 1);
    ASSERT_TRUE(backend_->DeleteUserFile(hash, kAlice).ok());
    // The former owner is asked as well, and gets 404 like everyone else.
    for (const auto& token : {alice_, bob_, std::string()}) {
        auto l = list(token);
        EXPECT_EQ(l["count"], 0);
        // With nothing to list, files must still be an empty array, not null or absent, so that
        // clients can loop over it.
        EXPECT_TRUE(l["files"].is_array());
        EXPECT_EQ(call({.target = "/api/download/" + hash, .token = token}).status(), 404);
    }
}

// The count covers everything the requester may read, not just the page returned: limit=2 sends
// two files but still counts 4. Bob counts 5, the four public files plus his private one, while
// Alice and anonymous clients count 4. An offset past the end gives an empty page with the full
// count, and a very large limit is accepted.
TEST_F(FilesTest, ListPagesCountEverythingTheRequesterMayRead) {
    // Newest last in upload order; the list is newest first.
    std::vector<std::string> pub;
    for (int i = 0; i < 4; ++i)
        pub.push_back(uploaded("p" + std::to_string(i) + ".txt", "public " + std::to_string(i), alice_));
    // Uploaded last, so it heads Bob's list and is what limit=1 returns to him.
    const std::string mine = uploaded("mine.txt", "private to bob", bob_);
    ASSERT_TRUE(backend_->UpdateFileAccess(mine, kBob, "private").ok());

    struct Case {
        const char* query;
        std::string token;
        int64_t count;
        std::vector<std::string> want;
    } cases[] = {
        {"", "", 4, {pub[3], pub[2], pub[1], pub[0]}},
        {"?limit=2", "", 4, {pub[3], pub[2]}},
        {"?limit=2&offset=3", "", 4, {pub[0]}},
        {"?offset=9", "", 4, {}},
        {"?limit=5000", "", 4, {pub[3], pub[2], pub[1], pub[0]}},
        {"?limit=1", bob_, 5, {mine}},
        {"?limit=2&offset=1", alice_, 4, {pub[2], pub[1]}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = call({.target = std::string("/api/files") + c.query, .token = c.token});
        ASSERT_EQ(r.status(), 200) << r.body;
        auto v = body_json(r);
        EXPECT_EQ(v["count"], c.count);
        std::vector<std::string> got;
        for (const auto& f : v["files"]) got.push_back(f["file_hash"]);
        EXPECT_EQ(got, c.want);
    }
    // Bad paging is refused here instead of being replaced by a default. Zero is no valid limit,
    // 1e3 is not a plain integer, and the last value has twenty digits and does not fit in 64
    // bits.
    for (const char* bad :
         {"?limit=0", "?limit=-1", "?limit=ten", "?offset=-5", "?offset=1e3", "?limit=99999999999999999999"}) {
        SCOPED_TRACE(bad);
        auto r = call({.target = std::string("/api/files") + bad});
        EXPECT_EQ(r.status(), 400);
        EXPECT_EQ(body_json(r)["error"]["message"], "Invalid paging");
    }
}

TEST_F(FilesTest, MissingChunkIsReportedBeforeTheBody) {
    const std::string hash = uploaded("parts.bin", pattern(200000, 10), alice_);
    auto chunks = backend_->GetChunkHashes(hash);
    // The size is asserted because index 2 is used next, and the error text names that index.
    ASSERT_TRUE(chunks.ok() && chunks->size() == 4u);
    // Takes away the third of four chunks, so a download that only looked at the first before
    // answering would already have sent a 200.
    std::filesystem::remove(cfg_.storage.chunk_storage + "/" + (*chunks)[2]);

    auto r = call({.target = "/api/download/" + hash});
    EXPECT_EQ(r.status(), 500);
    // A single write means that the error is the entire body, with no file data sent ahead of it.
    EXPECT_EQ(r.writes, 1);
    // A header meant for the download must not stay on the error, or a browser would save the JSON
    // as the file.
    EXPECT_FALSE(r.sent.has("Content-Disposition"));
    auto v = body_json(r);
    EXPECT_EQ(v["error"]["message"], "Failed to retrieve chunk");
    EXPECT_EQ(v["error"]["details"], "Could not get chunk 2: blob not found: " + (*chunks)[2]);
    EXPECT_EQ(v["error"]["type"], "storage_failed_error");
}

// Over a real connection: the declared length goes on the wire and the body is not chunked.
TEST_F(FilesTest, ServerStreamsDownloadsWithContentLength) {
    const std::string data = pattern(300000, 12);
    const std::string hash = uploaded("wire.bin", data, alice_);
    http::Server server(router_->as_handler());
    // Port 0 lets the system choose a free one, which server.port() then reports. Listening before
    // the thread starts means that a client can connect even if serve has not yet begun to accept.
    ASSERT_TRUE(server.listen("127.0.0.1", 0).ok());
    std::thread t([&] { (void)server.serve(); });

    // Sends one request and reads until the server closes, which is why the request says
    // Connection: close; on a connection kept open the loop would wait for more. The checks are
    // EXPECT because ASSERT cannot be used in a lambda that returns a value.
    auto fetch = [&](const std::string& method) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        std::string req = method + " /api/download/" + hash + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
        std::string out;
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        return out;
    };
    const std::string got = fetch("GET");
    const std::string head = fetch("HEAD");
    // Closing makes serve return so that the thread can be joined. Both come before the ASSERT
    // below, since leaving the test with a joinable thread would end the whole program.
    server.close();
    t.join();

    auto split = got.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    const std::string headers = got.substr(0, split);
    EXPECT_NE(headers.find("Content-Length: 300000"), std::string::npos) << headers;
    EXPECT_EQ(headers.find("Transfer-Encoding"), std::string::npos) << headers;
    // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 bytes twice.
    EXPECT_TRUE(got.substr(split + 4) == data);
    EXPECT_NE(head.find("Content-Length: 300000"), std::string::npos) << head;
    EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
}

// Several clients hang up early, then one more downloads the whole file. A server ended by a write
// to a closed socket, or stuck on one, would fail that last download.
TEST_F(FilesTest, ClientLeavingMidDownloadLeavesTheServerServing) {
    // 3 << 20 is 3145728 bytes. One read below takes at most 65536, a forty-eighth of that.
    const std::string data = pattern(3 << 20, 13);
    const std::string hash = uploaded("big.bin", data, alice_);
    http::Server server(router_->as_handler());
    ASSERT_TRUE(server.listen("127.0.0.1", 0).ok());
    std::thread t([&] { (void)server.serve(); });
    auto connect = [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The leading :: is needed: inside this lambda the plain name means the lambda itself, not
        // the socket call.
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        std::string req = "GET /api/download/" + hash + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
        return fd;
    };
    for (int i = 0; i < 5; ++i) {
        int fd = connect();
        char buf[65536];
        // Waiting for the first bytes makes sure that the answer has begun before the client
        // leaves.
        EXPECT_GT(::read(fd, buf, sizeof buf), 0);
        ::close(fd);  // gone with most of the file unsent
    }
    int fd = connect();
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    server.close();
    t.join();
    auto split = out.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    EXPECT_TRUE(out.substr(split + 4) == data);
}

}  // namespace
}  // namespace apitest
