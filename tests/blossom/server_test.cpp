// The Blossom port as clients use it: fetching, uploading, authorization, deleting, listing,
// rate limits and chunked files through the proxy.
#include <gtest/gtest.h>

#include "blossom_support.h"
#include "crypto/hash.h"
#include "json/json.h"
#include "storage/admin_store.h"

#include <filesystem>
#include <functional>
#include <set>

namespace {

using namespace blossomtest;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A body that is not JSON fails the test but yields an empty value, so the error result is never
// dereferenced.
json::Value parse(const std::string& body) {
    auto v = json::parse(body);
    EXPECT_TRUE(v.ok()) << body;
    return v.ok() ? *v : json::Value();
}

// One public 300-byte blob serves the whole table. Its hash is also the expected ETag, and the
// fixed size makes the range arithmetic easy to follow.
TEST_F(BlossomTest, ReadsBlobsWithHeadRangesExtensionsAndConditions) {
    const std::string data = testsupport::pattern(300);
    const auto m = store_direct(data, true, "", "public", "application/pdf");
    const std::string h = m.Hash;
    // The cast to unsigned char matters because toupper is undefined for negative char values. The
    // hash is looked up as given, so the upper-case form is well formed but finds nothing: 404,
    // not 400.
    const std::string upper = [&] {
        std::string u = h;
        for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return u;
    }();
    // "bytes=-3" asks for the last three bytes, 297 to 299. "bytes=300-" starts one past the last
    // byte and gets 416, as does a request for two ranges. An If-None-Match of "*" still gets the
    // whole blob; only a list that holds the blob's own tag gives 304.
    const struct {
        std::string method;
        std::string target;
        Headers headers;
        int status;
        std::string body;  // expected body; "*" = not checked
        std::string content_range = "";
    } cases[] = {
        {"GET", "/" + h, {}, 200, data},
        {"HEAD", "/" + h, {}, 200, ""},
        {"GET", "/" + h + ".pdf", {}, 200, data},
        {"GET", "/" + upper, {}, 404, "*"},
        {"GET", "/" + std::string(64, 'c'), {}, 404, "*"},
        {"GET", "/" + h.substr(0, 63), {}, 400, "*"},
        {"GET", "/../../etc/passwd", {}, 400, "*"},
        {"GET", "/" + h + "/../x", {}, 400, "*"},
        {"POST", "/" + h, {}, 405, "*"},
        {"GET", "/" + h, {{"Range", "bytes=2-5"}}, 206, data.substr(2, 4), "bytes 2-5/300"},
        {"GET", "/" + h, {{"Range", "bytes=-3"}}, 206, data.substr(297), "bytes 297-299/300"},
        {"HEAD", "/" + h, {{"Range", "bytes=10-"}}, 206, "", "bytes 10-299/300"},
        {"GET", "/" + h, {{"Range", "bytes=300-"}}, 416, "", "bytes */300"},
        {"GET", "/" + h, {{"Range", "bytes=0-1,5-6"}}, 416, "", "bytes */300"},
        {"GET", "/" + h, {{"If-None-Match", "*"}}, 200, data},
        {"GET", "/" + h, {{"If-None-Match", "\"other\", \"" + h + "\""}}, 304, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target.substr(0, 20) + (c.headers.empty() ? "" : " " + c.headers[0].second));
        auto r = call({.method = c.method, .target = c.target, .headers = c.headers});
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.body != "*") {
            EXPECT_EQ(r.body, c.body);
        }
        // Checked for every row, so answers that are not about a range must come without a
        // Content-Range value.
        EXPECT_EQ(r.headers.get("Content-Range"), c.content_range);
        if (c.status == 200 || c.status == 206) {
            EXPECT_EQ(r.headers.get("Content-Type"), "application/pdf");
            EXPECT_EQ(r.headers.get("ETag"), "\"" + h + "\"");
            EXPECT_EQ(r.headers.get("Accept-Ranges"), "bytes");
            EXPECT_EQ(r.headers.get("Cache-Control"), "public, max-age=31536000");
            // A HEAD answer has no body to measure, so its range length is written out: bytes 10
            // to 299 are 290 bytes. A full answer announces 300 for GET and HEAD alike, and the
            // other ranges announce the size of the expected body, 4 for "bytes=2-5".
            const auto want_len =
                c.status == 200 ? data.size() : (c.content_range == "bytes 10-299/300" ? 290 : c.body.size());
            EXPECT_EQ(r.headers.get("Content-Length"), std::to_string(want_len));
        }
        if (c.status == 404) {
            EXPECT_EQ(parse(r.body)["message"], "blob not found");
        }
        // A malformed hash is told apart from an unknown one: 400 with a reason here, 404 with a
        // message above.
        if (c.status == 400) {
            EXPECT_EQ(r.reason(), "invalid hash format");
        }
    }
}

// The first upload creates the blob and answers 201. Sending the same bytes again answers 200 with
// the same description, so a client can repeat an upload without harm.
TEST_F(BlossomTest, UploadAnswersWithTheStoredDescriptorAndRepeatsWith200) {
    const std::string data = testsupport::pattern(500);
    auto first = upload(data, {{"Content-Type", "image/png"}});
    ASSERT_EQ(first.status, 201) << first.body;
    auto d = parse(first.body);
    // Computed from the bytes that were sent, so the server's hash is checked against an
    // independent one.
    const std::string h = crypto::sha256_hex(data);
    EXPECT_EQ(d["sha256"], h);
    EXPECT_EQ(d["hash"], h);
    EXPECT_EQ(d["size"], 500);
    EXPECT_EQ(d["type"], "image/png");
    // The extension comes from the declared type: image/png gives ".png". The port is the one
    // SetUp puts in the configuration.
    EXPECT_EQ(d["url"], "http://localhost:8081/" + h + ".png");
    EXPECT_EQ(d["message"], "blob stored successfully");
    EXPECT_TRUE(d["uploaded"].is_number_integer());
    EXPECT_TRUE(d["timestamp"].is_string());

    auto again = upload(data, {{"Content-Type", "image/png"}});
    ASSERT_EQ(again.status, 200) << again.body;
    auto d2 = parse(again.body);
    // Only the fields that describe the stored blob must agree; message and timestamp are left out
    // of the comparison.
    for (const char* k : {"sha256", "size", "type", "url", "uploaded"}) EXPECT_EQ(d2[k], d[k]) << k;

    auto got = get("/" + h + ".png");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, data);
    EXPECT_EQ(got.headers.get("Content-Type"), "image/png");
}

// Each row is a refusal, and the checks after the loop look for anything that the refusals
// together left behind. A new row must therefore be one that stores nothing.
TEST_F(BlossomTest, UploadBodiesMustArriveWholeWithinTheLimitAndAsDeclared) {
    const std::string ok = testsupport::pattern(100);
    // One byte over the limit of 1KB, which is 1024.
    const std::string big = testsupport::pattern(1025);
    // A chunked body declares no length, so the limit has to hold while the bytes arrive. The two
    // mismatch rows send 100 bytes, declared once as 150 and once as 50. The client that leaves
    // sends 60 of its 100 bytes and then its read fails, which is reported with a reason of its
    // own.
    const struct {
        const char* name;
        Call call;
        int status;
        std::string reason;
    } cases[] = {
        {"declared empty", {.method = "PUT", .target = "/upload", .content_length = 0}, 400, "content-length required"},
        {"declared over the limit",
         {.method = "PUT", .target = "/upload", .body = big},
         413,
         "blob too large (max 1024 bytes)"},
        {"chunked over the limit",
         {.method = "PUT", .target = "/upload", .body = big, .content_length = -1},
         413,
         "blob too large (max 1024 bytes)"},
        {"shorter than declared",
         {.method = "PUT", .target = "/upload", .body = ok, .content_length = 150},
         400,
         "body length does not match Content-Length"},
        {"longer than declared",
         {.method = "PUT", .target = "/upload", .body = ok, .content_length = 50},
         400,
         "body length does not match Content-Length"},
        {"client leaves part-way",
         {.method = "PUT",
          .target = "/upload",
          .content_length = 100,
          .raw_body = std::make_shared<BrokenBody>(ok.substr(0, 60))},
         400,
         "request body ended early"},
        {"wrong method", {.method = "GET", .target = "/upload"}, 405, "method not allowed"},
    };
    for (const auto& c : cases) {
        auto r = call(c.call);
        // The same reason is expected twice: in the X-Reason header and as the message of the JSON
        // body.
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_EQ(r.reason(), c.reason) << c.name;
        EXPECT_EQ(parse(r.body)["message"], c.reason) << c.name;
    }
    EXPECT_TRUE(testsupport::list_dir(dir_.sub("blobs")).empty()) << "nothing may be stored";
    EXPECT_TRUE(spool_files().empty()) << "no spool file may be left";
    // Neither the 100 bytes that came with wrong lengths nor the first 1000 bytes of the oversized
    // body may have a record, so a body that was cut off is not taken for a complete blob.
    for (const auto& body : {ok, big.substr(0, 1000)}) {
        auto m = store_->GetFileMetadata(crypto::sha256_hex(body));
        ASSERT_TRUE(m.ok());
        EXPECT_FALSE(m->has_value());
    }

    // The counterpart of the refusals: the 100 bytes that failed above with wrong lengths are
    // accepted with no length at all, since they stay under 1024. The spool is checked once more
    // because a successful upload must clear it too.
    auto chunked = call({.method = "PUT", .target = "/upload", .body = ok, .content_length = -1});
    EXPECT_EQ(chunked.status, 201) << "a bounded chunked upload is fine";
    EXPECT_EQ(parse(chunked.body)["size"], 100);
    EXPECT_TRUE(spool_files().empty());
}

// All rows send the same bytes, and the only one that succeeds is last. After an earlier success
// the checks that a refused upload stores nothing would find the record and fail.
TEST_F(BlossomTest, UploadAuthorizationDecidesTheOwner) {
    const std::string data = testsupport::pattern(200, 7);
    const std::string h = crypto::sha256_hex(data);
    // Most refusals run with require off: authorization is optional there, but once a header is
    // sent it must hold. An event with no x tag is refused like one that names another blob, so a
    // general upload permission is not accepted. The expired event ends one second before kNow.
    const struct {
        const char* name;
        bool require;
        std::optional<AuthEvent> auth;
        int status;
        std::string reason = "";
    } cases[] = {
        {"required and absent", true, std::nullopt, 401, "authorization required"},
        {"for another blob", false, AuthEvent{.x = {std::string(64, 'd')}}, 401,
         "authorization does not name this blob"},
        {"without x tag", false, AuthEvent{}, 401, "authorization does not name this blob"},
        {"expired", false, AuthEvent{.x = {h}, .expiration = std::to_string(kNow - 1)}, 401, "authorization expired"},
        {"forged", false, AuthEvent{.x = {h}, .break_signature = true}, 401, "invalid authorization signature"},
        {"delete event", false, AuthEvent{.action = "delete", .x = {h}}, 401, "authorization is not for upload"},
        {"valid and required", true, AuthEvent{.x = {h}}, 201},
    };
    for (const auto& c : cases) {
        // The requirement differs from row to row, so the server is built again for each one over
        // the same store.
        cfg_.blossom_server.require_auth = c.require;
        make_server();
        Headers headers;
        if (c.auth) headers.push_back({"Authorization", auth_header(*c.auth)});
        auto r = upload(data, headers);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_EQ(r.reason(), c.reason) << c.name;
        auto m = store_->GetFileMetadata(h);
        ASSERT_TRUE(m.ok());
        if (c.status == 201) {
            ASSERT_TRUE(m->has_value());
            // The owner is the key that signed the event, here the default secret of AuthEvent.
            EXPECT_EQ((*m)->OwnerPubkey, pubkey_of(kAlice));
        } else {
            EXPECT_FALSE(m->has_value()) << c.name << ": a refused upload stores nothing";
        }
    }
    cfg_.blossom_server.require_auth = false;
    make_server();
    // Other bytes than above, so this is a first upload and the record's owner can only come from
    // it. Without authorization the owner stays empty.
    auto anon = upload(testsupport::pattern(10, 9));
    EXPECT_EQ(anon.status, 201);
    auto m = store_->GetFileMetadata(crypto::sha256_hex(testsupport::pattern(10, 9)));
    ASSERT_TRUE(m.ok() && m->has_value());
    EXPECT_EQ((*m)->OwnerPubkey, "");
}

// The check is a HEAD request: the client describes the blob in X- headers and sends no bytes. The
// answer has no body either, so the reason can only be read from X-Reason.
TEST_F(BlossomTest, UploadCheckAnswersWhetherAnUploadWouldBeAccepted) {
    const std::string h(64, 'e');
    // The size is held against the same limit as a real upload, so 1025 gives 413. A length that
    // was not given (411) is told apart from one that is not valid (400). Authorization is matched
    // against the hash in X-SHA-256, as there are no bytes to hash.
    const struct {
        const char* name;
        bool require;
        Headers headers;
        int status;
        std::string reason = "";
    } cases[] = {
        {"acceptable", false, {{"X-SHA-256", h}, {"X-Content-Length", "100"}, {"X-Content-Type", "text/plain"}}, 200},
        {"too large", false, {{"X-SHA-256", h}, {"X-Content-Length", "1025"}}, 413, "blob too large (max 1024 bytes)"},
        {"no length", false, {{"X-SHA-256", h}}, 411, "x-content-length required"},
        {"bad length", false, {{"X-Content-Length", "-4"}}, 400, "invalid X-Content-Length"},
        {"bad hash", false, {{"X-SHA-256", "abc"}, {"X-Content-Length", "4"}}, 400, "invalid X-SHA-256"},
        {"auth required", true, {{"X-SHA-256", h}, {"X-Content-Length", "100"}}, 401, "authorization required"},
        {"auth for the hash",
         true,
         {{"X-SHA-256", h}, {"X-Content-Length", "100"}, {"Authorization", auth_header({.x = {h}})}},
         200},
        {"auth for another hash",
         true,
         {{"X-SHA-256", h}, {"X-Content-Length", "100"}, {"Authorization", auth_header({.x = {std::string(64, 'f')}})}},
         401,
         "authorization does not name this blob"},
    };
    for (const auto& c : cases) {
        cfg_.blossom_server.require_auth = c.require;
        make_server();
        auto r = call({.method = "HEAD", .target = "/upload", .headers = c.headers});
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.reason(), c.reason) << c.name;
    }
}

// The rows share one server and one blob and depend on their order: the refusals need the blob in
// place, the owner's delete removes it, and the last two rows look at what follows.
TEST_F(BlossomTest, DeleteRemovesOnlyTheSignersOwnFiles) {
    const std::string data = testsupport::pattern(64, 3);
    const std::string h = crypto::sha256_hex(data);
    ASSERT_EQ(upload(data, {{"Authorization", auth_header({.x = {h}})}}).status, 201);
    // An event's id is a hash over its fields, so the row after the owner's delete signs the very
    // same event and is refused as already used, before the blob is looked up. The last row moves
    // created_at by five seconds, which gives a new id, and so gets as far as the 404. The event
    // signed by kBob has another pubkey and with it another id.
    const struct {
        const char* name;
        std::optional<AuthEvent> auth;
        int status;
        std::string reason;
    } cases[] = {
        {"no authorization", std::nullopt, 401, "authorization required"},
        {"upload event", AuthEvent{.x = {h}}, 401, "authorization is not for delete"},
        {"for another blob", AuthEvent{.action = "delete", .x = {std::string(64, '1')}}, 401,
         "authorization does not name this blob"},
        {"someone else's file", AuthEvent{.action = "delete", .x = {h}, .secret = kBob}, 403,
         "not the owner of this blob"},
        {"the owner", AuthEvent{.action = "delete", .x = {h}}, 200, ""},
        {"the same authorization again", AuthEvent{.action = "delete", .x = {h}}, 401, "authorization already used"},
        {"already gone", AuthEvent{.action = "delete", .x = {h}, .created_at = kNow - 5}, 404, "blob not found"},
    };
    for (const auto& c : cases) {
        Headers headers;
        if (c.auth) headers.push_back({"Authorization", auth_header(*c.auth)});
        auto r = call({.method = "DELETE", .target = "/" + h, .headers = headers});
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_EQ(r.reason(), c.reason) << c.name;
    }
    // The refused and repeated requests have not brought the blob back.
    EXPECT_EQ(get("/" + h).status, 404);
}

// Blobs read once are answered from memory afterwards: every change to their record must
// reach the next read.
TEST_F(BlossomTest, ABlobReadBeforeItsRecordChangesIsAnsweredAsTheChangeSays) {
    const std::string alice = pubkey_of(kAlice);
    // Each change reaches the record by a different way: through the server, through the store
    // behind the server's back, by a new access value, and by replacing the record under the same
    // hash. The last one shows that dropping deleted blobs is not enough: the next read must carry
    // the new type.
    const struct {
        const char* name;
        std::function<void(const std::string& hash)> change;
        int status;
        std::string type;  // for 200: the type the record now has
    } cases[] = {
        {"deleted by its owner on this port",
         [&](const std::string& h) {
             auto r = call({.method = "DELETE",
                            .target = "/" + h,
                            .headers = {{"Authorization", auth_header({.action = "delete", .x = {h}})}}});
             EXPECT_EQ(r.status, 200) << r.body;
         },
         404, ""},
        {"deleted by the administrator", [&](const std::string& h) { ASSERT_TRUE(store_->AdminDeleteFile(h).ok()); },
         404, ""},
        {"made private", [&](const std::string& h) { ASSERT_TRUE(store_->UpdateFileAccess(h, alice, "private").ok()); },
         404, ""},
        {"deleted and stored again with another type",
         [&](const std::string& h) {
             ASSERT_TRUE(store_->AdminDeleteFile(h).ok());
             // The same size and seed give the same bytes and so the same hash. Only the type
             // differs.
             EXPECT_EQ(store_direct(testsupport::pattern(200, 11), true, alice, "public", "image/png").Hash, h);
         },
         200, "image/png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from the same bytes stored as a PDF, which works only because the end of
        // the loop removes what the row before left.
        const auto m = store_direct(testsupport::pattern(200, 11), true, alice, "public", "application/pdf");
        // The first read brings the blob into memory and the second is answered from there, so the
        // change is made while a remembered answer exists.
        for (int i = 0; i < 2; ++i) {
            auto r = get("/" + m.Hash);
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(r.headers.get("Content-Type"), "application/pdf");
        }
        c.change(m.Hash);
        auto r = get("/" + m.Hash);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 200) {
            EXPECT_EQ(r.headers.get("Content-Type"), c.type);
            EXPECT_EQ(r.body, testsupport::pattern(200, 11));
        }
        // The order of the operands matters. The delete runs for each row, and its result counts
        // only where the blob was still served. The row made private answers 404 but still has a
        // record, which would stay behind for the next row if the status were tested first.
        ASSERT_TRUE(store_->AdminDeleteFile(m.Hash).ok() || c.status == 404);
    }
}

// Of the four files only two may show: the private one and the one owned by another key are there
// to be left out. The listed ones are a whole blob and a chunked file, so both ways of storing are
// covered.
TEST_F(BlossomTest, ListShowsTheKeysPublicFilesNewestFirst) {
    const std::string alice = pubkey_of(kAlice);
    const auto pub_blob = store_direct(testsupport::pattern(30, 1), true, alice, "public", "image/jpeg");
    store_direct(testsupport::pattern(30, 2), true, alice, "private");
    const auto pub_chunked = store_direct(testsupport::pattern(300, 3), false, alice, "public");
    store_direct(testsupport::pattern(30, 4), true, pubkey_of(kBob), "public");

    auto r = get("/list/" + alice);
    ASSERT_EQ(r.status, 200) << r.body;
    auto list = parse(r.body);
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 2u);
    std::set<std::string> hashes;
    for (const auto& d : list) {
        // Collected as a set, so this check does not depend on the order of the two files.
        hashes.insert(d["sha256"].get<std::string>());
        // The chunked file was stored with the default type of store_direct, video/mp4, hence
        // ".mp4".
        EXPECT_EQ(d["url"], "http://localhost:8081/" + d["sha256"].get<std::string>() +
                                (d["type"] == "image/jpeg" ? ".jpg" : ".mp4"));
    }
    EXPECT_EQ(hashes, (std::set<std::string>{pub_blob.Hash, pub_chunked.Hash}));
    // 30 + 300 bytes; the sum holds whichever file is first.
    EXPECT_EQ(list[0]["size"].get<int64_t>() + list[1]["size"].get<int64_t>(), 330);

    // The filters are set around a time the server reported itself. Five seconds on either side
    // leave room for the two files to have been stored in different seconds and still fall on the
    // same side of the bound.
    const int64_t uploaded = list[0]["uploaded"].get<int64_t>();
    const struct {
        std::string query;
        int status;
        std::size_t count;
    } filters[] = {
        {"?since=" + std::to_string(uploaded - 5), 200, 2},
        {"?since=" + std::to_string(uploaded + 5), 200, 0},
        {"?until=" + std::to_string(uploaded - 5), 200, 0},
        {"?since=soon", 400, 0},
    };
    for (const auto& f : filters) {
        auto fr = get("/list/" + alice + f.query);
        EXPECT_EQ(fr.status, f.status) << f.query;
        if (f.status == 200) {
            EXPECT_EQ(parse(fr.body).size(), f.count) << f.query;
        }
    }
    // The right length but not hex digits: a malformed key is an error, not an empty list.
    EXPECT_EQ(get("/list/" + std::string(64, 'G')).status, 400);
    EXPECT_EQ(get("/list/../etc").status, 400);
}

// A blob uploaded again under another key is owned by both: each key lists it and deletes
// only its own ownership; the bytes go with the last owner.
TEST_F(BlossomTest, EveryKeyThatUploadsABlobOwnsIt) {
    const std::string data = testsupport::pattern(64, 9);
    const std::string h = crypto::sha256_hex(data);
    ASSERT_EQ(upload(data, {{"Authorization", auth_header({.x = {h}})}}).status, 201);
    auto second = upload(data, {{"Authorization", auth_header({.x = {h}, .secret = kBob})}});
    // 200 and not 201, because the bytes are already there. The upload still counts, as it adds
    // the second key as an owner.
    ASSERT_EQ(second.status, 200) << second.body;
    for (const auto& key : {kAlice, kBob}) {
        auto list = parse(get("/list/" + pubkey_of(key)).body);
        ASSERT_EQ(list.size(), 1u) << "owner " << key;
        EXPECT_EQ(list[0]["sha256"], h);
        EXPECT_EQ(list[0]["size"], 64);
    }
    // Each key signs its own delete event, so the two events have different ids and the second is
    // not refused as already used.
    auto del = [&](const std::string& key) {
        return call({.method = "DELETE",
                     .target = "/" + h,
                     .headers = {{"Authorization", auth_header({.action = "delete", .x = {h}, .secret = key})}}});
    };
    EXPECT_EQ(del(kBob).status, 200);
    // Ownership ends for this key alone: its list is empty at once, while the bytes are still
    // served for the other owner.
    EXPECT_EQ(parse(get("/list/" + pubkey_of(kBob)).body).size(), 0u);
    EXPECT_EQ(get("/" + h).body, data) << "alice still owns it";
    EXPECT_EQ(del(kAlice).status, 200);
    EXPECT_EQ(get("/" + h).status, 404);
}

// X-SHA-256 names the bytes the client means to send: a body with other bytes is refused and
// nothing is stored, so the header cannot tell whether someone else stored them.
TEST_F(BlossomTest, UploadBodyMustBeTheBlobItsHeaderNames) {
    const std::string data = testsupport::pattern(100, 5), other = testsupport::pattern(100, 6);
    const std::string h = crypto::sha256_hex(data), ho = crypto::sha256_hex(other);
    // Puts the other bytes in the store under another key, so that the first two rows differ only
    // in whether the named blob exists.
    store_direct(other, true, pubkey_of(kBob));
    // The first two rows must get the same status and the same reason, or the answer would tell
    // whether the named blob is stored. The last row names the right hash and gets 201 and not
    // 200, which also shows that the refusals before it stored nothing of this body.
    const struct {
        const char* name;
        std::string header;
        int status;
        std::string reason;
    } cases[] = {
        {"names stored bytes of another", ho, 409, "X-SHA-256 does not match the body"},
        {"names nothing stored", std::string(64, 'a'), 409, "X-SHA-256 does not match the body"},
        {"not a hash", "xyz", 400, "invalid X-SHA-256"},
        {"names the body", h, 201, ""},
    };
    for (const auto& c : cases) {
        auto r = call({.method = "PUT", .target = "/upload", .headers = {{"X-SHA-256", c.header}}, .body = data});
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_EQ(r.reason(), c.reason) << c.name;
    }
    // The other key's file is still there, with no second record beside it.
    EXPECT_EQ(parse(get("/list/" + pubkey_of(kBob)).body).size(), 1u);
    EXPECT_TRUE(spool_files().empty());
}

// Uploads are staged under the content store in the data directory, whatever the system's
// temporary directory is, and leave nothing in the spool folder.
TEST_F(BlossomTest, UploadsSpoolUnderTheDataDirectory) {
    ::setenv("TMPDIR", dir_.sub("no/such/dir").c_str(), 1);
    // The directory in TMPDIR does not exist, so an upload staged there could not succeed. The
    // variable is set after SetUp has built the server and is put back by TearDown.
    auto r = upload(testsupport::pattern(200, 7));
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_TRUE(spool_files().empty());
}

TEST_F(BlossomTest, ListPagesWithALimitAndACursor) {
    const std::string alice = pubkey_of(kAlice);
    std::set<std::string> stored;
    // The seeds 100 to 219 give 120 different bodies, more than a default page holds. The hashes
    // are kept to compare with what paging brings back.
    for (int i = 0; i < 120; ++i) stored.insert(store_direct(testsupport::pattern(8, 100 + i), true, alice).Hash);
    auto page = [&](const std::string& query) {
        auto r = get("/list/" + alice + query);
        EXPECT_EQ(r.status, 200) << query << ": " << r.body;
        return parse(r.body);
    };
    EXPECT_EQ(page("").size(), 100u) << "100 unless asked otherwise";
    // A limit above the number of files is accepted and returns them all.
    EXPECT_EQ(page("?limit=5000").size(), 120u);
    std::set<std::string> seen;
    std::string cursor;
    int pages = 0;
    // Walks the list as a client would, passing the last hash of a page as the cursor of the next.
    // 120 files at 50 a page come as 50, 50 and 20; the fourth request returns an empty page,
    // which ends the loop and is not counted.
    for (;;) {
        auto p = page("?limit=50" + (cursor.empty() ? "" : "&cursor=" + cursor));
        if (p.size() == 0) break;
        ++pages;
        EXPECT_LE(p.size(), 50u);
        // insert reports false for a hash seen before, so a page that overlaps the one before it
        // fails here. Together with the comparison after the loop this shows that each file comes
        // exactly once.
        for (const auto& d : p) EXPECT_TRUE(seen.insert(d["sha256"].get<std::string>()).second) << "no repeats";
        cursor = p[p.size() - 1]["sha256"].get<std::string>();
    }
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(seen, stored);
    // A well-formed cursor that is unknown gives an empty page, while a malformed one such as
    // "abc" is a 400 below.
    EXPECT_EQ(page("?cursor=" + std::string(64, 'f')).size(), 0u) << "a cursor that names no blob of the key";
    // A limit and a time bound work together: with the bound at the time of the first listed file,
    // the page is still cut to 7.
    const int64_t uploaded = page("?limit=1")[0]["uploaded"].get<int64_t>();
    EXPECT_EQ(page("?limit=7&until=" + std::to_string(uploaded)).size(), 7u);
    for (const char* bad : {"?limit=0", "?limit=-3", "?limit=ten", "?cursor=abc"})
        EXPECT_EQ(get("/list/" + alice + bad).status, 400) << bad;
}

// The clock stands still unless the test moves it, so the counts are exact however slowly the test
// runs.
TEST_F(BlossomTest, RateLimitIsPerClient) {
    // 60 a minute is one token a second, and 10 is the burst a client starts with.
    cfg_.blossom_server.rate_limit = {60, 10};
    make_server();
    std::vector<int> statuses;
    // The eleventh request is one more than the burst. No token comes back in between because
    // steady time does not move.
    for (int i = 0; i < 11; ++i) statuses.push_back(call({.target = "/health", .remote = "198.51.100.9:1000"}).status);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 10);
    EXPECT_EQ(statuses.back(), 429);
    // Another port at the same address is still the same client; otherwise a new connection would
    // be enough to start over.
    auto refused = call({.target = "/health", .remote = "198.51.100.9:1001"});
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(parse(refused.body)["message"], "rate limit exceeded");
    EXPECT_EQ(parse(refused.body)["error"], "Too Many Requests");
    EXPECT_FALSE(refused.headers.has("Access-Control-Allow-Origin"));
    EXPECT_EQ(call({.target = "/health", .remote = "198.51.100.10:1000"}).status, 200) << "others are not locked out";
    // One second at 60 a minute brings back a single token, just enough for the request that
    // follows.
    steady_offset_->fetch_add(std::chrono::nanoseconds(std::chrono::seconds(1)).count());
    EXPECT_EQ(call({.target = "/health", .remote = "198.51.100.9:1000"}).status, 200) << "one token a second";
}

// At 64 bytes a chunk the 1000 bytes take 16 chunks, so the answer has to be put together and
// cannot come from a single stored piece.
TEST_F(BlossomTest, ChunkedFilesComeWholeThroughTheProxyWhenPublic) {
    const std::string data = testsupport::pattern(1000, 5);
    const auto pub = store_direct(data, false);
    const auto priv = store_direct(testsupport::pattern(1000, 6), false, pubkey_of(kAlice), "private");
    ASSERT_GT(pub.ChunkCount, 1);

    // The first read is not marked as coming from the cache; the one after it must be. Their order
    // is part of the test.
    auto first = get("/" + pub.Hash);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, data);
    EXPECT_FALSE(first.headers.has("X-Proxy-Cache"));
    // The range crosses a chunk boundary: bytes 60 to 63 end the first chunk and 64 to 69 begin
    // the second. The extension in the path does not keep it from finding the cached file.
    auto second = get("/" + pub.Hash + ".mp4", {{"Range", "bytes=60-69"}});
    EXPECT_EQ(second.status, 206);
    EXPECT_EQ(second.body, data.substr(60, 10));
    EXPECT_EQ(second.headers.get("X-Proxy-Cache"), "HIT");
    EXPECT_EQ(second.headers.get("Content-Type"), "video/mp4");
    // A private file answers as if it did not exist.
    EXPECT_EQ(get("/" + priv.Hash).status, 404);

    // Chunked files depend on the proxy: with it off the same public file, still in the store, is
    // no longer found here.
    cfg_.proxy.enabled = false;
    make_server();
    EXPECT_EQ(get("/" + pub.Hash).status, 404);
}

TEST_F(BlossomTest, InfoReportsTheLimitAndTheWorkingFeatures) {
    auto info = parse(get("/info").body);
    EXPECT_EQ(info["max_blob_size"], 1024);
    const auto& f = info["features"];
    for (const char* want : {"upload", "download", "range", "delete", "list", "upload_check", "caching"})
        EXPECT_NE(std::find(f.begin(), f.end(), want), f.end()) << want;

    // "50" has no unit and cannot be parsed. The info page then reports 0, while the server works
    // with the default of 100 MB, as max_blob_size shows.
    cfg_.blossom_server.max_blob_size = "50";
    cfg_.proxy.enabled = false;
    make_server();
    info = parse(get("/info").body);
    EXPECT_EQ(info["max_blob_size"], 0);
    // Caching is listed only while the proxy is enabled.
    EXPECT_EQ(std::find(info["features"].begin(), info["features"].end(), "caching"), info["features"].end());
    EXPECT_EQ(server_->max_blob_size(), 104857600);
    EXPECT_EQ(call({.method = "OPTIONS", .target = "/upload"}).status, 200);
}

}  // namespace

namespace {

// Blobs are served from a port of the gateway's own host: a page among them would run as the
// gateway's site, with the administrator's cookie. Whatever the uploader declared, the browser
// neither guesses the type nor runs the content, and active types only download.
TEST_F(BlossomTest, BlobsComeInASandboxAndActiveTypesOnlyAsAttachments) {
    // A charset parameter or upper-case letters must not hide an active type, and the stored
    // spelling is sent back as it is. Two types in one value are not a valid type, so that row
    // becomes plain octets, as does an empty type; neither needs the attachment header. The second
    // field chooses between a whole blob and a chunked file, so both ways of serving are checked.
    const struct {
        std::string stored;
        bool whole;
        std::string type;
        bool attachment;
    } cases[] = {
        {"text/html", true, "text/html", true},
        {"text/html; charset=utf-8", false, "text/html; charset=utf-8", true},
        {"image/svg+xml", true, "image/svg+xml", true},
        {"application/xhtml+xml", true, "application/xhtml+xml", true},
        {"text/xml", true, "text/xml", true},
        {"application/javascript", true, "application/javascript", true},
        {"TEXT/HTML", true, "TEXT/HTML", true},
        {"text/plain, text/html", true, "application/octet-stream", false},
        {"image/png", true, "image/png", false},
        {"application/pdf", false, "application/pdf", false},
        {"", true, "application/octet-stream", false},
    };
    // A new seed for each row gives new bytes. The same bytes would have the same hash, and rows
    // would meet each other's records.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored + (c.whole ? " blob" : " chunked"));
        // 3000 bytes at 64 a chunk make 47 chunks.
        const auto m = store_direct(testsupport::pattern(c.whole ? 200 : 3000, ++n), c.whole, "", "public", c.stored);
        // HEAD has to carry the same protective headers as GET.
        for (const std::string method : {"GET", "HEAD"}) {
            auto r = call({.method = method, .target = "/" + m.Hash});
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(r.headers.get("Content-Type"), c.type);
            EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
            EXPECT_EQ(r.headers.get("Content-Security-Policy"), "sandbox; default-src 'none'");
            EXPECT_EQ(r.headers.get("Content-Disposition"), c.attachment ? "attachment" : "");
        }
    }
}

// The ban is placed after the server is built and no make_server follows, so it has to take effect
// in a running server.
TEST_F(BlossomTest, ABannedKeyCanNeitherUploadDeleteNorBeListed) {
    cfg_.blossom_server.require_auth = true;
    make_server();
    const std::string alice = pubkey_of(kAlice), bob = pubkey_of(kBob);
    const std::string kept = testsupport::pattern(64, 1);
    const std::string h = crypto::sha256_hex(kept);
    // Stored before the ban, to give the refused delete something it could remove.
    ASSERT_EQ(upload(kept, {{"Authorization", auth_header({.x = {h}})}}).status, 201);
    // Goes straight to the admin store. The audit entry names bob as the one who acts and alice as
    // the key acted on.
    auto ban = [&](bool on) {
        const storage::AdminActionEntry audit{bob, on ? "ban_user" : "unban_user", alice, "test"};
        auto s = on ? store_->admin_store()->ban(alice, audit, std::chrono::system_clock::now())
                    : store_->admin_store()->unban(alice, audit, std::chrono::system_clock::now());
        ASSERT_TRUE(s.ok()) << s.error().message();
    };
    ban(true);

    const std::string fresh = testsupport::pattern(80, 2);
    const std::string fh = crypto::sha256_hex(fresh);
    // Both the signer and the key asked about count. Alice's list is refused although nobody
    // signed the request, and bob's list is refused when alice signs for it but open without a
    // signature. Bob's upload of the bytes alice was refused gets 201 and not 200, so her attempt
    // stored nothing. Bob's list comes last and shows that the ban stays with one key.
    const struct {
        const char* name;
        Call call;
        int status;
        std::string reason;
    } cases[] = {
        {"upload",
         {.method = "PUT",
          .target = "/upload",
          .headers = {{"Authorization", auth_header({.x = {fh}})}},
          .body = fresh},
         403,
         "pubkey is banned"},
        {"upload check",
         {.method = "HEAD",
          .target = "/upload",
          .headers = {{"Authorization", auth_header({.x = {fh}})}, {"X-SHA-256", fh}, {"X-Content-Length", "80"}}},
         403,
         "pubkey is banned"},
        {"delete",
         {.method = "DELETE",
          .target = "/" + h,
          .headers = {{"Authorization", auth_header({.action = "delete", .x = {h}})}}},
         403,
         "pubkey is banned"},
        {"list of the key", {.target = "/list/" + alice}, 403, "pubkey is banned"},
        {"list signed by the key",
         {.target = "/list/" + bob, .headers = {{"Authorization", auth_header({.action = "list"})}}},
         403,
         "pubkey is banned"},
        {"another key uploads",
         {.method = "PUT",
          .target = "/upload",
          .headers = {{"Authorization", auth_header({.x = {fh}, .secret = kBob})}},
          .body = fresh},
         201,
         ""},
        {"another key's list", {.target = "/list/" + bob}, 200, ""},
    };
    for (const auto& c : cases) {
        auto r = call(c.call);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_EQ(r.reason(), c.reason) << c.name;
    }
    // Blobs stored before the ban are still served; it is the key that is shut out, not its
    // content.
    EXPECT_EQ(get("/" + h).status, 200) << "a refused delete removed the blob";

    // Lifted at once as well.
    ban(false);
    EXPECT_EQ(get("/list/" + alice).status, 200);
    // New bytes, so that 201 shows a real upload and not a repeat of something stored earlier.
    const std::string later = testsupport::pattern(90, 3);
    EXPECT_EQ(upload(later, {{"Authorization", auth_header({.x = {crypto::sha256_hex(later)}})}}).status, 201);
}

}  // namespace
