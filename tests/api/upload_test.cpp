/*
 * Drives uploads through the gateway's routes and then checks each place where an upload leaves a
 * trace: the JSON answer, the database row, the storage and temporary directories, the torrent and
 * what is sent to the DHT and Nostr. Most tests change cfg_, call reopen() and then install a fake
 * publisher or DHT, in that order, because the fakes belong to the gateway that reopen() has just
 * built. Files below 4096 bytes are stored as blobs and larger ones as torrents, so the sizes used
 * decide which path a test takes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "api/upload.h"
#include "api_support.h"
#include "catalog/catalog.h"
#include "crypto/hash.h"
#include "json/json.h"
#include "torrent/bencode.h"
#include "torrent/torrent.h"

namespace apitest {
namespace {

// Flattens a bencoded list for comparison. Plain strings are taken as they are, and of a nested
// list the first element, so an announce-list of [[a], [b]] gives {a, b}. A null pointer or a
// non-list gives an empty vector, so a missing key compares equal to an expected {}.
std::vector<std::string> strings(const torrent::Value* v) {
    std::vector<std::string> out;
    if (v == nullptr || !v->is_list()) return out;
    for (const auto& e : v->as_list()) {
        if (e.is_string())
            out.push_back(e.as_string());
        else if (e.is_list() && !e.as_list().empty())
            out.push_back(e.as_list()[0].as_string());
    }
    return out;
}

// Records what the gateway would send and answers with fixed ids: "announce-event" for an
// announcement and "video-event" for a video. The id in the upload's answer therefore tells which
// of the two it came from.
class FakePublisher : public api::NostrPublisher {
public:
    util::Result<nostr::Event> CreateNIP71VideoEvent(const nostr::TorrentEventData& data) override {
        std::lock_guard lock(mu);
        nip71.push_back(data);
        nostr::Event ev;
        ev.id = "video-event";
        return ev;
    }
    // Creating a video event and publishing it are two calls, so "video-event" shows up in
    // published only if the gateway passed the created event on.
    util::Status PublishEvent(nostr::Deadline, const nostr::Event& ev) override {
        std::lock_guard lock(mu);
        published.push_back(ev.id);
        return util::ok();
    }
    util::Result<nostr::Event> PublishTorrentAnnouncement(nostr::Deadline deadline,
                                                          const nostr::TorrentEventData& data) override {
        std::lock_guard lock(mu);
        announced.push_back(data);
        // Kept so that a test can check how long the gateway is prepared to wait.
        deadlines.push_back(deadline);
        nostr::Event ev;
        ev.id = "announce-event";
        return ev;
    }
    std::string public_key() const override { return std::string(64, 'c'); }

    std::mutex mu;
    std::vector<nostr::TorrentEventData> announced, nip71;
    std::vector<std::string> published;
    std::vector<nostr::Deadline> deadlines;
};

// Hands out the contacts a test sets and records each announced info hash with its port.
class FakeDHT : public api::DHTBootstrap {
public:
    void AnnounceNewTorrent(const std::string& info_hash, int port) override {
        announced.emplace_back(info_hash, port);
    }
    json::Value GetDHTStats() override { return json::Value::object(); }
    std::vector<api::APINodeInfo> GetBootstrapNodes() override { return contacts; }
    std::vector<std::pair<std::string, int>> announced;
    std::vector<api::APINodeInfo> contacts;
};

// Fixture with a session for the uploading user, and helpers to restart with other settings and to
// look for leftovers.
class UploadTest : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        alice_ = session(kAlice);
    }
    // Makes edits to cfg_ take effect, so it is called after them. The session is opened again for
    // the restarted gateway, and a fake installed earlier has to be installed again.
    void reopen() {
        restart();
        alice_ = session(kAlice);
    }
    // Looks only for names that begin with ".tmp-", so finished chunks and blobs may be present.
    // Use it where some uploads have succeeded; expect_nothing_stored() is for tests where none
    // has.
    void expect_staging_empty() {
        for (const auto& dir : {cfg_.storage.chunk_storage, cfg_.storage.blob_storage})
            for (const auto& name : list_dir(dir)) EXPECT_FALSE(name.starts_with(".tmp-")) << dir << "/" << name;
    }
    // Demands an empty store, rows and directories alike, so it holds only as long as no upload in
    // the test has succeeded.
    void expect_nothing_stored() {
        EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
        EXPECT_TRUE(list_dir(cfg_.storage.chunk_storage).empty());
        EXPECT_TRUE(list_dir(cfg_.storage.blob_storage).empty());
        EXPECT_TRUE(list_dir(dir_.sub("tmp")).empty());
    }
    // Fetches and decodes a file's torrent. On a decoding error it records the failure and returns
    // an empty value, so the caller carries on and its own checks fail too.
    torrent::Value torrent_of(const std::string& hash) {
        auto r = call({.target = "/api/torrent/" + hash});
        EXPECT_EQ(r.status(), 200) << r.body;
        auto t = torrent::decode(r.body);
        EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().message());
        return t.ok() ? *t : torrent::Value();
    }
    std::string alice_;
};

TEST_F(UploadTest, RefusalsLeaveNothingBehind) {
    const std::string ct = std::string("multipart/form-data; boundary=") + kBoundary;
    // A form with nothing wrong in it. The cases that reuse it are refused for the header, length
    // or broken connection they add, not for the content.
    const std::string good = multipart("file", "a.txt", "hello");
    struct Case {
        const char* name;
        Call call;
        int status;
        std::string message;
        std::string details;
    };
    // The declared length is judged before the body: 4194305 is one byte over the 4 MiB limit
    // although the real form is tiny, and -1, a length not stated, counts as empty although a body
    // follows. An empty details string means that the details are not compared.
    const Case cases[] = {
        {"not multipart",
         {.headers = {{"Content-Type", "text/plain"}}, .body = good},
         400,
         "Invalid content type",
         "Expected multipart/form-data, got: text/plain"},
        {"no length (chunked)",
         {.headers = {{"Content-Type", ct}}, .body = good, .content_length = -1},
         400,
         "Empty file upload",
         "Content-Length header indicates empty or missing content"},
        {"declared length above limit",
         {.headers = {{"Content-Type", ct}}, .body = good, .content_length = 4194305},
         413,
         "File too large",
         "File size 4194305 bytes exceeds maximum allowed size of 4194304 bytes"},
        {"broken form",
         {.headers = {{"Content-Type", ct}}, .body = "garbage without parts"},
         400,
         "Failed to parse multipart form",
         ""},
        {"client gone mid-body",
         {.headers = {{"Content-Type", ct}}, .body = good, .fail_at = 60},
         400,
         "Failed to parse multipart form",
         "Multipart form parsing error: connection reset"},
        {"field not named file",
         {.headers = {{"Content-Type", ct}}, .body = multipart("upload", "a.txt", "hi")},
         400,
         "Missing or invalid file field",
         "Expected 'file' field in multipart form: the form has no file named 'file'"},
        {"blank file name",
         {.headers = {{"Content-Type", ct}}, .body = multipart("file", "  ", "hi")},
         400,
         "Missing filename",
         "Uploaded file must have a filename"},
        {"dot dot in name",
         {.headers = {{"Content-Type", ct}}, .body = multipart("file", "a..b.txt", "hi")},
         400,
         "Invalid filename",
         "Filename cannot contain path traversal characters"},
        {"empty part",
         {.headers = {{"Content-Type", ct}}, .body = multipart("file", "a.txt", "")},
         400,
         "Empty file",
         "Uploaded file appears to be empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The table is const, so each call is copied before the method, target and token common to
        // the cases are filled in.
        Call req = c.call;
        req.method = "POST";
        req.target = "/api/upload";
        req.token = alice_;
        auto w = call(req);
        EXPECT_EQ(w.status(), c.status) << w.body;
        auto v = body_json(w);
        EXPECT_EQ(v["error"]["message"], c.message);
        EXPECT_EQ(v["error"]["type"], "validation_error");
        EXPECT_EQ(v["success"], false);
        if (!c.details.empty()) {
            EXPECT_EQ(v["error"]["details"], c.details);
        }
        // Checked after each case and not once at the end, so a leftover is reported under the
        // case that caused it.
        expect_nothing_stored();
    }

    // Without a token the answer is plain text and not the JSON error of the cases above.
    auto anon = upload("a.txt", "hello", "");
    EXPECT_EQ(anon.status(), 401);
    EXPECT_EQ(anon.body, "Unauthorized\n");
}

// A form with an access field before (or after) its file part.
std::string form_with_access(const std::optional<std::string>& access, bool access_first, const std::string& name,
                             const std::string& data) {
    // Each part opens with two dashes, the boundary and CRLF, and a blank line ends its headers;
    // the closing line has two more dashes after the boundary. With no access value the field is
    // left out altogether, which is not the same as sending it empty.
    const std::string delim = std::string("--") + kBoundary + "\r\n";
    const std::string field =
        access ? delim + "Content-Disposition: form-data; name=\"access\"\r\n\r\n" + *access + "\r\n" : "";
    const std::string file =
        delim + "Content-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n\r\n" + data + "\r\n";
    return (access_first ? field + file : file + field) + "--" + kBoundary + "--\r\n";
}

// Who may read an upload is settled by the access field before its file part: the record is
// written that way, so a private file is never readable by others.
TEST_F(UploadTest, AccessFieldBeforeTheFileSettlesWhoReadsIt) {
    const std::string bob = session(kBob);
    struct Case {
        const char* name;
        std::optional<std::string> access;
        bool first;
        std::size_t size;
        int status;
        const char* stored_access;  // nullptr: nothing stored
    };
    // 2000 bytes makes a blob; 3 << 20 is 3145728 bytes, which is chunked and still below the
    // 4194304-byte limit. The last case sends a valid value too late: it is refused rather than
    // applied to a file that has already been read.
    const Case cases[] = {
        {"no field", std::nullopt, true, 2000, 200, "public"},
        {"public", "public", true, 2000, 200, "public"},
        {"private blob", "private", true, 2000, 200, "private"},
        {"private torrent", "private", true, 3 << 20, 200, "private"},
        {"unknown value", "friends", true, 2000, 400, nullptr},
        {"after the file", "private", false, 3 << 20, 400, nullptr},
    };
    unsigned seed = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new seed gives each case its own content and hash. With shared content, a refused case
        // would find the record that an earlier accepted one left.
        const std::string data = pattern(c.size, ++seed);
        const std::string hash = crypto::sha256_hex(data);
        auto w = call({.method = "POST",
                       .target = "/api/upload",
                       .token = alice_,
                       .headers = {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}},
                       .body = form_with_access(c.access, c.first, "f.bin", data)});
        ASSERT_EQ(w.status(), c.status) << w.body;
        if (!c.stored_access) {
            EXPECT_EQ(body_json(w)["error"]["message"], "Invalid access level");
            // Both parts matter: the lookup itself worked, and it found no record. An error alone
            // would prove nothing.
            auto none = backend_->GetFileMetadata(hash);
            EXPECT_TRUE(none.ok() && !none->has_value());
            continue;
        }
        EXPECT_EQ(body_json(w)["file_hash"], hash);
        auto row = backend_->GetFileMetadata(hash);
        ASSERT_TRUE(row.ok() && row->has_value());
        EXPECT_EQ((*row)->AccessLevel, c.stored_access);
        const bool open = std::string(c.stored_access) == "public";
        // A public file gives 200 to all three readers. A private one gives it to the owner, and
        // 403 to another user and to a request without a token.
        for (const auto& [who, token] : {std::pair{"owner", alice_}, {"other user", bob}, {"anonymous", ""}}) {
            auto r = call({.target = "/api/download/" + hash, .token = token});
            EXPECT_EQ(r.status(), open || std::string(who) == "owner" ? 200 : 403) << who;
        }
    }
    // The last case was refused after 3 MiB of file data had been sent, so this shows that its
    // staged data was removed.
    expect_staging_empty();
}

TEST_F(UploadTest, UnparsableLimitIsAConfigurationError) {
    // The bad value does not keep the gateway from starting. It comes to light when an upload
    // needs the limit, and is then a 500 of type internal_error, since the client did nothing
    // wrong.
    cfg_.gateway.max_upload_size = "lots";
    reopen();
    auto w = upload("a.txt", "hello", alice_);
    EXPECT_EQ(w.status(), 500);
    auto v = body_json(w);
    EXPECT_EQ(v["error"]["message"], "Configuration error");
    EXPECT_EQ(v["error"]["type"], "internal_error");
    EXPECT_TRUE(v["error"]["details"].get<std::string>().starts_with("Failed to parse max upload size: "));
}

TEST_F(UploadTest, BlobThresholdChoosesThePath) {
    struct Case {
        std::size_t size;
        const char* storage_type;
        const char* message;
    };
    // The first two sizes sit on either side of the limit: 4095 is still a blob, and 4096 itself
    // is already a torrent.
    const Case cases[] = {
        {4095, "blob", "File uploaded successfully as blob"},
        {4096, "torrent", "File uploaded successfully as torrent"},
        {150000, "torrent", "File uploaded successfully as torrent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string data = pattern(c.size, static_cast<unsigned>(c.size));
        auto w = upload("f.bin", data, alice_);
        ASSERT_EQ(w.status(), 200) << w.body;
        auto v = body_json(w);
        EXPECT_EQ(v["file_hash"], crypto::sha256_hex(data));
        EXPECT_EQ(v["message"], c.message);
        // Publishing fails against the unreachable relay; the upload still succeeds.
        EXPECT_FALSE(v.contains("nostr_event_id"));
        const bool chunked = std::string(c.storage_type) == "torrent";
        // A blob has no torrent, so its answer leaves both keys out instead of sending them empty.
        EXPECT_EQ(v.contains("torrent_hash"), chunked);
        EXPECT_EQ(v.contains("magnet_link"), chunked);
        // Reads the row straight from the database. The numbers passed to text() below follow the
        // order of the columns in this SELECT.
        auto row = backend_->GetDB()->query_row(
            "SELECT storage_type, owner_pubkey, access_level, info_hash FROM "
            "files WHERE hash = ?",
            crypto::sha256_hex(data));
        ASSERT_TRUE(row.ok() && row->has_value());
        EXPECT_EQ((*row)->text(0), c.storage_type);
        EXPECT_EQ((*row)->text(1), kAlice);
        EXPECT_EQ((*row)->text(2), "public");
        if (chunked) {
            // The hash kept in the row must be the one given to the client, as later links are
            // made for the stored file.
            EXPECT_EQ((*row)->text(3), v["torrent_hash"]);
        }
    }
    // Neither way of storing a file may leave its temporary data behind.
    EXPECT_TRUE(list_dir(dir_.sub("db/spool")).empty());
    EXPECT_TRUE(list_dir(dir_.sub("tmp")).empty());
}

TEST_F(UploadTest, NameIsReducedToItsLastElement) {
    std::string data = "content of a";
    // The name " dir/a.txt " loses its outer blanks and its directory and is stored as a.txt. A
    // slash alone is thus tolerated, while a name with two dots in a row is refused, as the
    // refusals test shows.
    auto w = call({.method = "POST",
                   .target = "/api/upload",
                   .token = alice_,
                   .headers = {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}},
                   .body = multipart("file", " dir/a.txt ", data, "text/plain")});
    ASSERT_EQ(w.status(), 200) << w.body;
    auto m = backend_->GetFileMetadata(crypto::sha256_hex(data));
    ASSERT_TRUE(m.ok() && m->has_value());
    EXPECT_EQ((*m)->OriginalName, "a.txt");
    EXPECT_EQ((*m)->ContentType, "text/plain");
}

// Piece digests must be what BitTorrent clients check: SHA-1 of each piece-length slice of
// the file's bytes, also when the second upload of the same content stores nothing new.
TEST_F(UploadTest, TorrentPiecesVerifyAgainstTheUploadedBytes) {
    // 536633 bytes: two full pieces of 262144 and a last one of 12345.
    const std::string data = pattern(2 * 262144 + 12345, 7);
    std::string expected;
    // Computed from the upload itself and not from stored chunks. Three pieces give three 20-byte
    // digests, 60 bytes in a row; substr stops at the end of the data, so the last piece is hashed
    // at its real length without padding.
    for (std::size_t off = 0; off < data.size(); off += 262144) expected += crypto::sha1(data.substr(off, 262144));

    auto first = body_json(upload("movie.bin", data, alice_));
    // Same bytes again: the answer must repeat both hashes, and the table must still hold one row.
    auto second = body_json(upload("movie.bin", data, alice_));
    EXPECT_EQ(first["file_hash"], second["file_hash"]);
    EXPECT_EQ(first["torrent_hash"], second["torrent_hash"]);
    EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 1);

    const std::string hash = first["file_hash"];
    auto t = torrent_of(hash);
    const torrent::Value* info = t.find("info");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->find("pieces")->as_string(), expected);
    EXPECT_EQ(info->find("piece length")->as_int(), 262144);
    EXPECT_EQ(info->find("length")->as_int(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(info->find("name")->as_string(), "movie.bin");
    // The info hash is the SHA-1 of the bencoded info dictionary. Encoding the decoded value again
    // must give the same bytes, or clients would look for another torrent.
    EXPECT_EQ(crypto::sha1_hex(torrent::encode(*info)), first["torrent_hash"]);

    EXPECT_EQ(strings(t.find("url-list")),
              std::vector<std::string>{"http://files.example.test/api/webseed/" + hash + "/"});
    EXPECT_EQ(t.find("announce")->as_string(), "http://files.example.test/announce");
    // No tracker configured: only the gateway's own (its signalling tracker runs in unified mode only).
    EXPECT_EQ(strings(t.find("announce-list")), std::vector<std::string>{"http://files.example.test/announce"});
    EXPECT_EQ(t.find("nodes"), nullptr);  // gateway-only: no DHT
}

TEST_F(UploadTest, DHTContactAndAnnounceFollowTheService) {
    struct Case {
        const char* mode;
        bool dht_enabled;
        std::vector<std::string> nodes;
        std::vector<api::APINodeInfo> contacts = {};
    };
    // The bootstrap's contacts follow the gateway's own (not repeated), ten entries at most.
    std::vector<api::APINodeInfo> many = {{"files.example.test", 6882}};
    std::vector<std::string> first_ten = {"files.example.test:6882"};
    for (int i = 1; i <= 12; ++i) {
        many.push_back({"10.0.0." + std::to_string(i), 6881});
        if (first_ten.size() < 10) first_ten.push_back("10.0.0." + std::to_string(i) + ":6881");
    }
    // Nodes need both unified mode and an enabled DHT. The third case has contacts to offer and
    // the fourth has the DHT switched on, yet neither may list a node.
    const Case cases[] = {
        {"unified", true, {"files.example.test:6882"}},
        {"unified", true, first_ten, many},
        {"unified", false, {}, many},
        {"gateway-only", true, {}},
    };
    unsigned seed = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.dht_enabled ? " dht on" : " dht off"));
        cfg_.mode = c.mode;
        cfg_.dht.enabled = c.dht_enabled;
        cfg_.torrent.trackers = {"http://tracker.example/announce"};
        // Comes before the fake is installed below, because the restart replaces the gateway that
        // holds it.
        reopen();
        auto dht = std::make_shared<FakeDHT>();
        dht->contacts = c.contacts;
        gateway_->set_dht_bootstrap(dht);
        // 5000 bytes is above the blob limit, so there is a torrent to read back, and the new seed
        // keeps an earlier case's file from being found again.
        auto v = body_json(upload("f.bin", pattern(5000, ++seed), alice_));
        auto t = torrent_of(v["file_hash"]);
        EXPECT_EQ(strings(t.find("nodes")), c.nodes);
        EXPECT_EQ(strings(t.find("announce-list")),
                  (std::vector<std::string>{"http://files.example.test/announce", "http://tracker.example/announce"}));
        // Without nodes the gateway must not announce either. With them it announces exactly once,
        // under the info hash given to the client.
        if (c.nodes.empty()) {
            EXPECT_TRUE(dht->announced.empty());
        } else {
            ASSERT_EQ(dht->announced.size(), 1u);
            EXPECT_EQ(dht->announced[0].first, v["torrent_hash"]);
            // The announced port is the gateway's 9876, where the content is served, and not the
            // 6882 that the node entry names.
            EXPECT_EQ(dht->announced[0].second, 9876);
        }
    }
}

TEST_F(UploadTest, PublishesAnnouncementsWithPublicURLs) {
    cfg_.nostr.publish_nip35 = true;
    cfg_.nostr.publish_nip71 = true;
    reopen();
    auto pub = std::make_shared<FakePublisher>();
    gateway_->set_nostr_publisher(pub);
    const std::string video = pattern(20000, 3);
    // Taken before the upload, so it is no later than the moment the gateway sets its deadline.
    auto before = std::chrono::steady_clock::now();
    auto v = body_json(upload("clip.mp4", video, alice_));
    const std::string hash = v["file_hash"];
    EXPECT_EQ(v["nostr_event_id"], "announce-event");

    ASSERT_EQ(pub->announced.size(), 1u);
    const auto& d = pub->announced[0];
    EXPECT_EQ(d.Title, "Torrent: clip.mp4");
    EXPECT_EQ(d.InfoHash, v["torrent_hash"]);
    EXPECT_EQ(d.MagnetLink, v["magnet_link"]);
    EXPECT_EQ(d.WebSeedURL, "http://files.example.test/api/webseed/" + hash + "/");
    EXPECT_EQ(d.BlossomHash, hash);
    EXPECT_EQ(d.FileSize, 20000);
    // 20000 bytes rounds to 0.02 MB; the ten-byte note further down rounds to 0.00.
    EXPECT_EQ(d.Description, "File 'clip.mp4' (0.02 MB) available via BitTorrent");
    EXPECT_EQ(d.StreamURL, "http://files.example.test/api/stream/" + hash);
    EXPECT_EQ(d.HLSPlaylistURL, "http://files.example.test/api/stream/" + hash + "/playlist.m3u8");
    EXPECT_EQ(d.VideoCodec, "h264");
    EXPECT_EQ(d.MimeType, "video/mp4");
    EXPECT_GE(d.Duration, 10);
    // The answer waits for relays 5 seconds at most.
    EXPECT_GE(pub->deadlines[0] - before, std::chrono::seconds(4));
    EXPECT_LE(pub->deadlines[0] - std::chrono::steady_clock::now(), std::chrono::seconds(5));
    ASSERT_EQ(pub->nip71.size(), 1u);
    // Holds the video event alone, because the announcement goes out through its own method and
    // not through PublishEvent.
    EXPECT_EQ(pub->published, std::vector<std::string>{"video-event"});

    // A blob is announced too, but under a "File:" title and without a stream URL.
    auto blob = body_json(upload("notes.txt", "short text", alice_));
    EXPECT_EQ(blob["nostr_event_id"], "announce-event");
    ASSERT_EQ(pub->announced.size(), 2u);
    EXPECT_EQ(pub->announced[1].Title, "File: notes.txt");
    EXPECT_EQ(pub->announced[1].Description, "File 'notes.txt' (0.00 MB) available via Blossom blob storage");
    EXPECT_EQ(pub->announced[1].StreamURL, "");
    EXPECT_EQ(pub->nip71.size(), 1u);  // not a video
}

TEST_F(UploadTest, PublishingHappensOnlyWhenConfigured) {
    struct Case {
        bool nip35, nip71;
        const char* file;
        std::size_t announced, video_events;
        const char* event_id;  // "" for none
    };
    // With both kinds on, the answer carries the announcement's id and not the video's. With video
    // events alone it carries the video's, and for notes.bin, which is no video, there is no id at
    // all.
    const Case cases[] = {
        {false, false, "clip.mp4", 0, 0, ""},
        {true, false, "clip.mp4", 1, 0, "announce-event"},
        {false, true, "clip.mp4", 0, 1, "video-event"},
        {false, true, "notes.bin", 0, 0, ""},
        {true, true, "clip.mp4", 1, 1, "announce-event"},
    };
    unsigned seed = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.nip35 ? " nip35" : "") + (c.nip71 ? " nip71" : ""));
        cfg_.nostr.publish_nip35 = c.nip35;
        cfg_.nostr.publish_nip71 = c.nip71;
        reopen();
        // Off means no publisher at all: no key drawn, no relay contacted.
        EXPECT_EQ(gateway_->nostrPublisher() != nullptr, c.nip35 || c.nip71);
        auto pub = std::make_shared<FakePublisher>();
        // Installed even when both settings are off, so a count of zero shows that the settings
        // held the events back and not the lack of a publisher.
        gateway_->set_nostr_publisher(pub);
        auto v = body_json(upload(c.file, pattern(20000, ++seed), alice_));
        EXPECT_EQ(pub->announced.size(), c.announced);
        EXPECT_EQ(pub->nip71.size(), c.video_events);
        if (*c.event_id)
            EXPECT_EQ(v["nostr_event_id"], c.event_id);
        else
            EXPECT_FALSE(v.contains("nostr_event_id"));
    }
}

TEST_F(UploadTest, LinksFollowTheRequestWhenNoPublicURLIsSet) {
    const std::string fallback = "http://localhost:9876";
    struct Case {
        const char* name;
        std::string public_url, host;
        std::vector<std::pair<std::string, std::string>> forwarded;
        std::string remote, base;
    };
    const std::string trusted = "127.0.0.1:40000", outside = "203.0.113.9:5555";
    const std::vector<std::pair<std::string, std::string>> proxy_says = {{"X-Forwarded-Proto", "https"},
                                                                         {"X-Forwarded-Host", "pub.example"}};
    // A host is lowered to small letters and must be well formed, with a port of at most 65535;
    // otherwise the localhost address is used. A trusted proxy's bad host also leads there and not
    // back to the Host header, while a bad scheme just leaves http in place. A configured public
    // URL beats both, and its final slash is dropped so that the links do not get two.
    const Case cases[] = {
        {"name and port", "", "gw.example:8080", {}, outside, "http://gw.example:8080"},
        {"upper case", "", "GW.Example", {}, outside, "http://gw.example"},
        {"IPv4", "", "192.0.2.7:81", {}, outside, "http://192.0.2.7:81"},
        {"IPv6", "", "[2001:db8::1]:9000", {}, outside, "http://[2001:db8::1]:9000"},
        {"blank", "", "evil host", {}, outside, fallback},
        {"slash", "", "evil.example/x", {}, outside, fallback},
        {"user-info", "", "user@evil.example", {}, outside, fallback},
        {"300 characters", "", std::string(300, 'a'), {}, outside, fallback},
        {"bad port", "", "gw.example:99999", {}, outside, fallback},
        {"empty", "", "", {}, outside, fallback},
        {"trusted proxy", "", "10.0.0.2:9876", proxy_says, trusted, "https://pub.example"},
        {"untrusted forwarding", "", "gw.example", proxy_says, outside, "http://gw.example"},
        {"trusted proxy, bad host", "", "gw.example", {{"X-Forwarded-Host", "a b/c"}}, trusted, fallback},
        {"trusted proxy, bad scheme",
         "",
         "gw.example",
         {{"X-Forwarded-Proto", "javascript"}},
         trusted,
         "http://gw.example"},
        {"public_url wins", "https://files.example.test/", "gw.example", proxy_says, trusted,
         "https://files.example.test"},
    };
    unsigned seed = 200;
    // Set once before the loop; the reopen() in each round applies it together with that round's
    // public URL.
    cfg_.gateway.trusted_proxies = {"127.0.0.0/8"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cfg_.gateway.public_url = c.public_url;
        reopen();
        auto headers = c.forwarded;
        headers.emplace_back("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
        headers.emplace_back("Host", c.host);
        auto r = call({.method = "POST",
                       .target = "/api/upload",
                       .token = alice_,
                       .headers = headers,
                       .body = multipart("file", "f.bin", pattern(6000, ++seed)),
                       .remote = c.remote});
        ASSERT_EQ(r.status(), 200) << r.body;
        auto v = body_json(r);
        const std::string hash = v["file_hash"];
        // The torrent follows the request that reads it, as the upload's own links did.
        auto read_headers = c.forwarded;
        read_headers.emplace_back("Host", c.host);
        // Sent with the same host, forwarding headers and remote address as the upload, so the
        // same base is expected. No token is needed, since the file is public.
        auto raw = call({.target = "/api/torrent/" + hash, .headers = read_headers, .remote = c.remote});
        auto t = torrent::decode(raw.body);
        ASSERT_TRUE(t.ok());
        EXPECT_EQ(strings(t->find("url-list")), std::vector<std::string>{c.base + "/api/webseed/" + hash + "/"});
        EXPECT_EQ(t->find("announce")->as_string(), c.base + "/announce");
        // The empty host is left out because searching for an empty string finds it at position 0,
        // and the check would fail on any body.
        if (c.base == fallback && !c.host.empty()) {
            EXPECT_EQ(raw.body.find(c.host), std::string::npos) << "the refused host reached the torrent";
        }
        const std::string magnet = v["magnet_link"];
        // The web seed's address is itself a parameter of the magnet link, so it is compared in
        // its escaped form, up to the point where the file hash follows.
        EXPECT_NE(magnet.find("ws=" + http::query_escape(c.base + "/api/webseed/")), std::string::npos) << magnet;
    }
}

// A torrent uploaded through one address is read through others: each reader's torrent, info
// answer and magnet name the address that reader used, and the info hash never changes.
TEST_F(UploadTest, LaterReadersGetLinksForTheirOwnHost) {
    // A fixed public URL would win over the Host header, so it is cleared for the links to follow
    // each reader.
    cfg_.gateway.public_url = "";
    reopen();
    auto up = call({.method = "POST",
                    .target = "/api/upload",
                    .token = alice_,
                    .headers = {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary},
                                {"Host", "127.0.0.1:9876"}},
                    .body = multipart("file", "clip.bin", pattern(7000, 7))});
    ASSERT_EQ(up.status(), 200) << up.body;
    const auto v = body_json(up);
    const std::string hash = v["file_hash"], info_hash = v["torrent_hash"];
    // Two addresses other than the one used for the upload, and then that one itself.
    for (const std::string host : {"files.example.org", "192.0.2.9:8080", "127.0.0.1:9876"}) {
        SCOPED_TRACE(host);
        const std::string base = "http://" + host;
        auto raw = call({.target = "/api/torrent/" + hash, .headers = {{"Host", host}}});
        ASSERT_EQ(raw.status(), 200);
        auto t = torrent::decode(raw.body);
        ASSERT_TRUE(t.ok());
        // The announce and url-list entries lie outside the info dictionary, so they can differ
        // from reader to reader while the hash over that dictionary stays the same.
        EXPECT_EQ(crypto::sha1_hex(torrent::encode(*t->find("info"))), info_hash);
        EXPECT_EQ(t->find("announce")->as_string(), base + "/announce");
        EXPECT_EQ(strings(t->find("url-list")), std::vector<std::string>{base + "/api/webseed/" + hash + "/"});
        // The uploader's address must not turn up for other readers. The check is skipped for the
        // host where it is the right answer.
        if (host != "127.0.0.1:9876") {
            EXPECT_EQ(raw.body.find("127.0.0.1"), std::string::npos);
        }
        // The info answer has to build its magnet from the same host: unchanged info hash, but web
        // seed and tracker under the reader's address.
        auto info = body_json(call({.target = "/api/info/" + hash, .headers = {{"Host", host}}}));
        const std::string magnet = info["magnet_link"];
        EXPECT_NE(magnet.find("xt=urn:btih:" + info_hash), std::string::npos) << magnet;
        EXPECT_NE(magnet.find("ws=" + http::query_escape(base + "/api/webseed/")), std::string::npos) << magnet;
        EXPECT_NE(magnet.find("tr=" + http::query_escape(base + "/announce")), std::string::npos) << magnet;
        if (host != "127.0.0.1:9876") {
            EXPECT_EQ(magnet.find("127.0.0.1"), std::string::npos) << magnet;
        }
    }
}

// A form larger than the in-memory limit is spooled to a temporary file, which must be gone
// after a finished upload and after one the client broke off.
TEST_F(UploadTest, SpooledPartsAreRemoved) {
    cfg_.gateway.max_upload_size = "40MB";
    reopen();
    // 33559432 bytes: 5000 above 32 MiB, so part of the file has to go to disk, and still below
    // the 40MB limit set above.
    const std::string data = pattern(32 * 1024 * 1024 + 5000, 9);
    const std::string body = multipart("file", "big.bin", data);
    const std::string ct = std::string("multipart/form-data; boundary=") + kBoundary;

    // The connection breaks 1000 bytes before the end, when more than 32 MiB has arrived and the
    // temporary file is already in use. This upload goes first because expect_nothing_stored()
    // needs a store in which nothing has succeeded yet.
    auto broken = call({.method = "POST",
                        .target = "/api/upload",
                        .token = alice_,
                        .headers = {{"Content-Type", ct}},
                        .body = body,
                        .fail_at = body.size() - 1000});
    EXPECT_EQ(broken.status(), 400) << broken.body;
    expect_nothing_stored();

    auto ok = call(
        {.method = "POST", .target = "/api/upload", .token = alice_, .headers = {{"Content-Type", ct}}, .body = body});
    ASSERT_EQ(ok.status(), 200) << ok.body;
    // The hash of the whole content shows that the part kept in memory and the part on disk were
    // joined in the right order.
    EXPECT_EQ(body_json(ok)["file_hash"], crypto::sha256_hex(data));
    EXPECT_TRUE(list_dir(dir_.sub("db/spool")).empty());
    EXPECT_TRUE(list_dir(dir_.sub("tmp")).empty());
}

TEST_F(UploadTest, ReconstructRebuildsTheChunkedFile) {
    cfg_.transcoding.work_dir = dir_.sub("work");
    reopen();
    const std::string data = pattern(200000, 11);
    // 200000 bytes is three full chunks of 65536 and a short one of 3392, four in all.
    const std::string hash = uploaded("movie.mp4", data, alice_);

    auto path =
        api::reconstructTorrentFile(gateway_->records(), *backend_, cfg_.transcoding.work_dir, hash, "movie.mp4");
    ASSERT_TRUE(path.ok()) << path.error().message();
    // The hash stands in front of the name, so two videos that are both called movie.mp4 do not
    // share a path.
    EXPECT_EQ(*path, dir_.sub("work/temp/") + hash + "_movie.mp4");
    std::string rebuilt;
    {
        std::FILE* f = std::fopen(path->c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) rebuilt.append(buf, n);
        std::fclose(f);
    }
    EXPECT_EQ(rebuilt, data);

    auto chunks = backend_->GetChunkHashes(hash);
    ASSERT_TRUE(chunks.ok() && chunks->size() == 4u);
    // Chunk files are named after their hash. Removing the second makes the next build fail after
    // chunk 0 has been read, at the index that the message counts from zero.
    std::filesystem::remove(cfg_.storage.chunk_storage + "/" + (*chunks)[1]);
    auto missing =
        api::reconstructTorrentFile(gateway_->records(), *backend_, cfg_.transcoding.work_dir, hash, "movie.mp4");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().message().starts_with("failed to get chunk 1: ")) << missing.error().message();
    // Nothing half-built is left; the earlier whole copy, which a job may still be reading, stays.
    EXPECT_FALSE(std::filesystem::exists(*path + ".part"));
    EXPECT_EQ(std::filesystem::file_size(*path), data.size());
}

}  // namespace
}  // namespace apitest
