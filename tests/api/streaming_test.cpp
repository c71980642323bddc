// Playback routes through the router as the gateway wires them: ranges and conditionals shared
// with downloads, HLS renditions made from the stored bytes, thumbnails, and what the
// transcoding manager changes for a stream and its status report.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "api/stream_handlers.h"
#include "api_support.h"
#include "fs_fixtures.h"
#include "json/json.h"
#include "streaming/hls_playlist.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace apitest {
namespace {

// Answers from tables the test fills; a hash it does not know is "unknown".
class FakeTranscoding final : public api::TranscodingManager {
public:
    // The bool tells a job at progress 0, {0.0, true}, from no job, {0.0, false}. The count check
    // comes first because reading a map with operator[] adds the missing key, after which the hash
    // would look known.
    std::pair<double, bool> GetJobProgress(const std::string& h) override {
        return jobs.count(h) ? std::pair{jobs[h], true} : std::pair{0.0, false};
    }
    std::string GetTranscodedPath(const std::string& h) override { return paths.count(h) ? paths[h] : ""; }
    std::string GetTranscodingStatus(const std::string& h) override {
        return statuses.count(h) ? statuses[h] : "unknown";
    }
    // Follows the path table alone: an entry in paths makes a version exist whatever statuses
    // says, so a test of a finished job has to fill both.
    bool HasTranscodedVersion(const std::string& h) override { return !GetTranscodedPath(h).empty(); }
    util::Status InitializeDatabase() override { return util::ok(); }
    // Queueing changes no table, so a video's state moves only when the test writes it.
    void QueueVideoForTranscoding(const std::string&, const std::string&, const std::string&, int64_t) override {}
    std::string get_transcoding_error(const std::string& h) override { return errors.count(h) ? errors[h] : ""; }

    // The tables are public so that a test can change them between two requests. The handlers
    // share this object through a shared_ptr and see the new values without new routes.
    std::map<std::string, std::string> statuses, paths, errors;
    std::map<std::string, double> jobs;
};

// Fixture that registers the playback routes itself on the base fixture's router. It starts
// without a transcoding manager, and with_transcoding() swaps one in later. alice_ is the session
// token of the user who owns the uploads.
class StreamingTest : public ApiTest {
protected:
    void SetUp() override {
        // The base set-up has to come first, as routes() works with the base's backend_, gateway_,
        // router_ and mw_.
        ApiTest::SetUp();
        routes(nullptr);
        alice_ = session(kAlice);
    }
    // The playback routes, with a transcoding manager or none.
    void routes(std::shared_ptr<api::TranscodingManager> tm) {
        // One context serves the five handlers below, so they share the same records, transcoding
        // manager and thumbnail directory.
        auto ctx = api::new_streaming_context(backend_, gateway_->shared_records(), std::move(tm), dir_.sub("thumbs"));
        // With optional authentication a request without a token still reaches the handler, which
        // then decides by the file's access level: an anonymous reader gets 200 on a public file
        // and 403 on a private one. The status route below uses RequireAuth instead and answers
        // such a request with 401.
        auto optional = [this](http::Handler h) { return mw_->OptionalAuth(std::move(h)); };
        router_->handle("/api/stream/{hash}", optional(api::StreamingHandler(ctx))).methods({"GET", "HEAD"});
        router_->handle("/api/stream/{hash}/playlist.m3u8", optional(api::HLSPlaylistHandler(ctx))).methods({"GET"});
        router_->handle("/api/stream/{hash}/segment/{segment}", optional(api::HLSSegmentHandler(ctx))).methods({"GET"});
        router_->handle("/api/thumbnail/{hash}.jpg", optional(api::ThumbnailHandler(ctx))).methods({"GET"});
        router_
            ->handle("/api/users/me/files/{hash}/transcoding-status",
                     mw_->RequireAuth(api::TranscodingStatusHandler(ctx)))
            .methods({"GET"});
    }
    // Lets a test upload first and turn transcoding on afterwards, with the hashes and the alice_
    // token from before still in use. The router has to be renewed before routes() runs, or the
    // new handlers would be added beside the old ones for the same paths.
    void with_transcoding(std::shared_ptr<FakeTranscoding> tm) {
        ApiTest::open();  // a fresh router over the same store
        routes(std::move(tm));
    }
    std::string alice_;
};

// Runs one table of ranges over two storage layouts and two routes, so a difference between
// chunked and whole files, or between download and stream, shows up as a failing case.
TEST_F(StreamingTest, RangesOnChunkedAndBlobFilesForDownloadsAndStreams) {
    // Four chunks of 64 KiB, the last one short; and a file stored whole.
    const std::string chunked = pattern(200000, 3);
    // 3000 bytes is below 4096, the size from which this fixture's uploads are cut into chunks.
    const std::string blob = pattern(3000, 4);
    // Keyed by the hash that the upload returned, which is both the last part of the URL and the
    // expected ETag; the value is the expected body.
    const std::map<std::string, std::string> files = {{uploaded("movie.mp4", chunked, alice_), chunked},
                                                      {uploaded("clip.mp4", blob, alice_), blob}};
    struct Case {
        const char* name;
        std::string range;
        int status;
        // A length of 0 or less means up to the end of the file, and a negative start counts back
        // from the size. The suffix case on 3000 bytes has start -100, so it expects bytes 2900 to
        // 2999.
        int64_t start, length;  // of a 200 or 206; -1 start: from the end
    };
    // With 65536-byte chunks, 65530-65545 takes six bytes from the first chunk and ten from the
    // second, and 131072 is 2 x 65536, the first byte of the third. A suffix longer than the file
    // is cut to the whole file and still answers 206. 18446744073709551616 is 2^64, one more than
    // an unsigned 64-bit number holds, and must be refused instead of wrapping to 0.
    const Case cases[] = {
        {"across a chunk boundary", "bytes=65530-65545", 206, 65530, 16},
        {"the first byte of a chunk", "bytes=131072-131072", 206, 131072, 1},
        {"inside a blob", "bytes=100-199", 206, 100, 100},
        {"suffix", "bytes=-100", 206, -100, 100},
        {"suffix larger than the file", "bytes=-99999999", 206, 0, 0},
        {"open end", "bytes=2900-", 206, 2900, -1},
        {"start at the size", "bytes=SIZE-", 416, 0, 0},
        {"empty suffix", "bytes=-0", 416, 0, 0},
        {"overflowing number", "bytes=18446744073709551616-", 416, 0, 0},
        {"many ranges", "bytes=0-1,4-5,8-9", 416, 0, 0},
    };
    for (const auto& [hash, data] : files) {
        const auto size = static_cast<int64_t>(data.size());
        for (const std::string route : {"/api/download/", "/api/stream/"}) {
            for (const auto& c : cases) {
                // Skips the two chunk-boundary cases for the 3000-byte blob, where 65530 and
                // 131072 lie past the end. The 416 cases have start 0 and so run for both files.
                if (c.start >= size) continue;
                SCOPED_TRACE(route + std::string(" ") + c.name + " size " + std::to_string(size));
                std::string range = c.range;
                // Puts the real size in the placeholder: for the blob the header becomes
                // "bytes=3000-", one past the last byte, 2999.
                if (auto at = range.find("SIZE"); at != std::string::npos) range.replace(at, 4, std::to_string(size));
                auto r = call({.target = route + hash, .headers = {{"Range", range}}});
                ASSERT_EQ(r.status(), c.status) << r.body;
                EXPECT_EQ(r.sent.get("ETag"), "\"" + hash + "\"");
                if (c.status == 416) {
                    EXPECT_EQ(r.sent.get("Content-Range"), "bytes */" + std::to_string(size));
                    EXPECT_EQ(body_json(r)["error"]["message"], "Invalid range request");
                    continue;
                }
                // Resolves the table's shorthand for this file. The open-end case on 200000 bytes
                // has start 2900 and length -1, so length becomes 197100 and the header must read
                // "bytes 2900-199999/200000"; the end in Content-Range is inclusive, hence the -1
                // below.
                const int64_t start = c.start < 0 ? size + c.start : c.start;
                const int64_t length = c.length > 0 ? c.length : size - start;
                EXPECT_EQ(r.sent.get("Content-Range"), "bytes " + std::to_string(start) + "-" +
                                                           std::to_string(start + length - 1) + "/" +
                                                           std::to_string(size));
                EXPECT_EQ(r.sent.get("Content-Length"), std::to_string(length));
                // Comparing inside EXPECT_TRUE keeps a failure from printing up to 200000 bytes of
                // data.
                EXPECT_TRUE(r.body == data.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(length)));
            }
            // Conditionals: a cached copy is not sent again; a stale one gets the whole file.
            const std::string tag = "\"" + hash + "\"";
            auto cached = call({.target = route + hash, .headers = {{"If-None-Match", tag}}});
            EXPECT_EQ(cached.status(), 304) << route;
            EXPECT_TRUE(cached.body.empty());
            // The tag still matches, so the ten bytes the client already holds belong to this
            // content and the rest can be sent as a 206. With another tag the two parts might not
            // fit together, so the range is dropped and the body starts at byte 0.
            auto resumed = call({.target = route + hash, .headers = {{"Range", "bytes=10-"}, {"If-Range", tag}}});
            EXPECT_EQ(resumed.status(), 206) << route;
            auto stale = call({.target = route + hash, .headers = {{"Range", "bytes=10-"}, {"If-Range", "\"other\""}}});
            EXPECT_EQ(stale.status(), 200) << route;
            EXPECT_TRUE(stale.body == data) << route;
        }
    }
}

TEST_F(StreamingTest, StreamHeadersAndRefusals) {
    // 150000 bytes is two full chunks of 65536 and one of 18928, so the whole body has to be
    // joined from three pieces.
    const std::string data = pattern(150000, 5);
    const std::string hash = uploaded("talk one.mp4", data, alice_);
    auto get = call({.target = "/api/stream/" + hash});
    ASSERT_EQ(get.status(), 200) << get.body;
    EXPECT_TRUE(get.body == data);
    EXPECT_EQ(get.sent.get("Content-Type"), "video/mp4");
    EXPECT_EQ(get.sent.get("Accept-Ranges"), "bytes");
    EXPECT_EQ(get.sent.get("Access-Control-Expose-Headers"), "Content-Length, Content-Range, Accept-Ranges");
    EXPECT_EQ(get.sent.get("Content-Disposition"), "inline; filename=\"talk one.mp4\"");
    EXPECT_EQ(get.sent.get("X-Content-Type-Options"), "nosniff");

    // A Range header counts for GET alone, so this HEAD answers 200 with the full length instead
    // of 206 with 10.
    auto head = call({.method = "HEAD", .target = "/api/stream/" + hash, .headers = {{"Range", "bytes=0-9"}}});
    EXPECT_EQ(head.status(), 200);
    EXPECT_EQ(head.sent.get("Content-Length"), std::to_string(data.size()));
    EXPECT_TRUE(head.body.empty());

    const std::string secret = uploaded("secret.mp4", pattern(5000, 6), alice_);
    // The level is changed after the upload, straight in the store, so the same hash now answers
    // differently depending on the token.
    ASSERT_TRUE(backend_->UpdateFileAccess(secret, kAlice, "private").ok());
    struct Case {
        std::string target, token;
        int status;
        const char* message;
    };
    // A hash is 64 hex digits. 64 times 'e' is well formed but unknown and gives 404, while 63
    // fails the format check and gives 400. The last two rows differ in the token alone.
    const Case cases[] = {
        {"/api/stream/" + std::string(64, 'e'), "", 404, "File not found"},
        {"/api/stream/" + std::string(63, 'e'), "", 400, "Invalid file hash format"},
        {"/api/stream/" + secret, "", 403, "Access denied"},
        {"/api/stream/" + secret, alice_, 200, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = call({.target = c.target, .token = c.token});
        EXPECT_EQ(r.status(), c.status);
        // A null message marks the row that succeeds, whose body is video bytes and not a JSON
        // error.
        if (c.message) {
            EXPECT_EQ(body_json(r)["error"]["message"], c.message);
        }
    }
}

// Stands in for ffmpeg: keeps the input it was given, waits while held, then writes a
// rendition of two segments, or fails as an input that starts with "bad" asks.
class FakeSegmenter final : public transcoding::HLSSegmenter {
public:
    // Records the call and its input before waiting, so a held job already counts. The wait gives
    // up mu while it sleeps, which lets release() and a second worker in.
    util::Status segment(const std::string& input, const std::string& folder) override {
        std::unique_lock l(mu);
        ++calls;
        inputs.push_back(testsupport::read_file(input));
        // The predicate is checked before sleeping, so a job that starts after release() runs
        // straight through and cannot miss a notification sent earlier.
        released.wait(l, [&] { return !held; });
        // Fails before anything is written to the folder. The text comes back to the client in the
        // error's details.
        if (inputs.back().starts_with("bad")) return util::Error(util::Errc::invalid, "not a playable video: bad");
        const streaming::MediaPlaylist p{"init.mp4", {{6.0, "segment_0.m4s"}, {2.5, "segment_1.m4s"}}};
        // The "segment/" prefix makes the URIs relative to the playlist: from
        // /api/stream/HASH/playlist.m3u8, segment/segment_0.m4s leads to
        // /api/stream/HASH/segment/segment_0.m4s, which is the segment route.
        testsupport::write_file(folder + "/" + transcoding::kPlaylistName,
                                streaming::render_media_playlist(p, "segment/"));
        testsupport::write_file(folder + "/init.mp4", "init");
        testsupport::write_file(folder + "/segment_0.m4s", "zero");
        testsupport::write_file(folder + "/segment_1.m4s", "one");
        return util::ok();
    }
    // A job that is still held would never end on its own, so stopping has to let it go or a
    // shutdown that waits for its workers would hang.
    void Stop() override { release(); }
    // Clears held under mu, so a job cannot test it and fall asleep between the change and the
    // notification. It notifies all waiters because two workers may be held at once, and does so
    // after unlocking so that they can take mu. Nothing sets held back to true.
    void release() {
        {
            std::lock_guard l(mu);
            held = false;
        }
        released.notify_all();
    }

    std::mutex mu;
    std::condition_variable released;
    bool held = true;
    int calls = 0;
    std::vector<std::string> inputs;
};

// Builds its own cache and routes around a fake segmenter, then follows three files through it:
// one that works, one that fails and one that is private. The count in seg.calls shows which
// requests started a job.
TEST_F(StreamingTest, HLSRenditionsAreServedRelativeToThePlaylist) {
    auto fake = std::make_unique<FakeSegmenter>();
    // Taken before the unique_ptr moves into the cache. The reference stays good because cache, a
    // local of this test, keeps the segmenter alive to the end.
    FakeSegmenter& seg = *fake;
    transcoding::HLSCache::Options opts{.dir = dir_.sub("hls"),
                                        .budget = 1 << 20,
                                        .workers = 2,
                                        .nice = 0,
                                        .failure_memory = std::chrono::seconds(600)};
    // The cache knows nothing of chunks and blobs; this callback writes the stored file to the
    // path it is given, and the segmenter reads its input from there.
    auto cache = std::make_shared<transcoding::HLSCache>(
        std::move(opts), std::move(fake), [this](const std::string& hash, const std::string& path) {
            return api::write_stored_file(gateway_->records(), *backend_, hash, path);
        });
    auto ctx = api::new_streaming_context(backend_, gateway_->shared_records(), nullptr, dir_.sub("thumbs"), cache, "");
    // With no wait a playlist request answers 503 at once while the job is held, instead of
    // blocking the test's own thread, which is the one that has to call release(). The cast is
    // needed because the context is handed out as const.
    std::const_pointer_cast<api::StreamingContext>(ctx)->hls_wait = std::chrono::milliseconds(0);
    // Renews the router so that the playlist and segment routes from SetUp, whose context has no
    // cache, do not stay in front of these.
    ApiTest::open();
    router_->handle("/api/stream/{hash}/playlist.m3u8", mw_->OptionalAuth(api::HLSPlaylistHandler(ctx)))
        .methods({"GET"});
    router_->handle("/api/stream/{hash}/segment/{segment}", mw_->OptionalAuth(api::HLSSegmentHandler(ctx)))
        .methods({"GET"});
    alice_ = session(kAlice);

    const std::string data = pattern(200000, 7);  // four chunks
    const std::string hash = uploaded("clip.mp4", data, alice_);
    const std::string playlist = "/api/stream/" + hash + "/playlist.m3u8";
    // While the one job runs, every request is told to come back; none starts another.
    for (int i = 0; i < 3; ++i) {
        auto r = call({.target = playlist});
        EXPECT_EQ(r.status(), 503);
        EXPECT_EQ(r.sent.get("Retry-After"), "2");
        EXPECT_EQ(body_json(r)["error"]["type"], "unavailable_error");
    }
    // A segment asked for during the job gets the same "come back" answer as the playlist, not a
    // 404 that a player would take as final.
    EXPECT_EQ(call({.target = "/api/stream/" + hash + "/segment/segment_0.m4s"}).status(), 503);
    EXPECT_FALSE(std::filesystem::exists(dir_.sub("hls/" + hash))) << "a rendition is visible before it is whole";
    seg.release();
    Recorder pl;
    // Polls until the worker is done: at most 500 tries with 10 ms between them, so about five
    // seconds. The odd host name is there to show that the playlist takes nothing from the
    // request's Host.
    for (int i = 0; i < 500 && (pl = call({.target = playlist, .host = "evil.test"})).status() == 503; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(pl.status(), 200) << pl.body;
    // Three playlist requests, one segment request and the polling together led to a single job.
    EXPECT_EQ(seg.calls, 1);
    ASSERT_EQ(seg.inputs.size(), 1u);
    EXPECT_TRUE(seg.inputs[0] == data) << "the segmenter did not get the stored bytes";
    EXPECT_EQ(pl.sent.get("Content-Type"), "application/vnd.apple.mpegurl");
    EXPECT_EQ(pl.sent.get("Cache-Control"), "public, max-age=300");
    EXPECT_EQ(pl.sent.get("Content-Security-Policy"), "sandbox; default-src 'none'");
    EXPECT_EQ(pl.body.find("evil.test"), std::string::npos) << pl.body;
    EXPECT_EQ(pl.body.find("://"), std::string::npos) << pl.body;
    // The map line points to the init segment, and the last media segment is followed directly by
    // the end marker, so a player treats the list as complete.
    EXPECT_NE(pl.body.find("#EXT-X-MAP:URI=\"segment/init.mp4\"\n"), std::string::npos) << pl.body;
    EXPECT_NE(pl.body.find("\nsegment/segment_1.m4s\n#EXT-X-ENDLIST\n"), std::string::npos) << pl.body;

    // A rendition that cannot be made is refused with the reason, and not tried again at once.
    const std::string bad = uploaded("broken.mp4", "bad" + pattern(5000, 3), alice_);
    Recorder refused;
    // Same polling as above, but here the job ends in a failure, so the last answer is a 415 and
    // not a 200.
    for (int i = 0; i < 500 && (refused = call({.target = "/api/stream/" + bad + "/playlist.m3u8"})).status() == 503;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(refused.status(), 415);
    EXPECT_EQ(body_json(refused)["error"]["details"], "not a playable video: bad");
    EXPECT_EQ(call({.target = "/api/stream/" + bad + "/playlist.m3u8"}).status(), 415);
    // One job for the good file and one for the broken one. The repeated request was answered from
    // the remembered failure, which lasts 600 seconds here and so outlives the test.
    EXPECT_EQ(seg.calls, 2);
    EXPECT_FALSE(std::filesystem::exists(dir_.sub("hls/" + bad)));

    const std::string plain = uploaded("notes.bin", pattern(7000, 9), alice_);
    const std::string mine = uploaded("mine.mp4", pattern(3000, 5), alice_);
    ASSERT_TRUE(backend_->UpdateFileAccess(mine, kAlice, "private").ok());
    const std::string bob = session(kBob);
    struct Case {
        std::string hash, segment, token;
        int status;
        std::string type;  // Content-Type of a 200, else the error's message
        std::string body = "";
    };
    // The name is checked strictly: segment_2.m4s is well formed but the rendition has only 0 and
    // 1, so it is 404, while a leading zero, an overlong number, another extension or a different
    // file name is 400. The private file answers 403 and not 503, so the access check comes before
    // a job is started.
    const Case cases[] = {
        {hash, "init.mp4", "", 200, "video/mp4", "init"},
        {hash, "segment_0.m4s", "", 200, "video/iso.segment", "zero"},
        {hash, "segment_1.m4s", "", 200, "video/iso.segment", "one"},
        {hash, "segment_2.m4s", "", 404, "Segment not found"},
        {hash, "segment_99999999999.m4s", "", 400, "Invalid segment format"},
        {hash, "segment_01.m4s", "", 400, "Invalid segment format"},
        {hash, "segment_0.ts", "", 400, "Invalid segment format"},
        {hash, "playlist.m3u8", "", 400, "Invalid segment format"},
        {hash, "input", "", 400, "Invalid segment format"},
        {plain, "segment_0.m4s", "", 400, "File not suitable for streaming"},
        {mine, "segment_0.m4s", bob, 403, "Access denied"},
        {mine, "segment_0.m4s", "", 403, "Access denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.segment);
        auto r = call({.target = "/api/stream/" + c.hash + "/segment/" + c.segment, .token = c.token});
        EXPECT_EQ(r.status(), c.status) << r.body;
        if (c.status == 200) {
            EXPECT_EQ(r.sent.get("Content-Type"), c.type);
            EXPECT_EQ(r.body, c.body);
        } else {
            EXPECT_EQ(body_json(r)["error"]["message"], c.type);
        }
    }
    EXPECT_EQ(call({.target = "/api/stream/" + mine + "/playlist.m3u8", .token = bob}).status(), 403);
    // The owner's copy of a private rendition is for no shared cache.
    Recorder own;
    // This first permitted request for the private file starts its job. The segmenter is no longer
    // held, so the job finishes without another release().
    for (int i = 0;
         i < 500 &&
         (own = call({.target = "/api/stream/" + mine + "/segment/init.mp4", .token = alice_})).status() == 503;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(own.status(), 200);
    EXPECT_EQ(own.sent.get("Cache-Control"), "private, max-age=3600");
    EXPECT_EQ(call({.target = "/api/stream/" + plain + "/playlist.m3u8"}).status(), 400);
    // The three jobs are for clip.mp4, broken.mp4 and mine.mp4. Neither the unsuitable file nor
    // the denied readers added one.
    EXPECT_EQ(seg.calls, 3) << "refused requests started jobs";
}

TEST_F(StreamingTest, ThumbnailsComeOnlyFromTheirDirectory) {
    const std::string hash = uploaded("secret.mp4", pattern(5000, 10), alice_);
    ASSERT_TRUE(backend_->UpdateFileAccess(hash, kAlice, "private").ok());
    std::filesystem::create_directories(dir_.sub("thumbs"));
    write_file(dir_.sub("thumbs/" + hash + ".jpg"), "\xff\xd8jpeg bytes");
    // Lies one level above the thumbnail directory, just where a name of ../outside with .jpg
    // added would lead.
    write_file(dir_.sub("outside.jpg"), "not for clients");

    // The thumbnail of a private video shows its content: it follows the file's access rule.
    EXPECT_EQ(call({.target = "/api/thumbnail/" + hash + ".jpg"}).status(), 403);
    auto r = call({.target = "/api/thumbnail/" + hash + ".jpg", .token = alice_});
    ASSERT_EQ(r.status(), 200) << r.body;
    EXPECT_EQ(r.body, "\xff\xd8jpeg bytes");
    EXPECT_EQ(r.sent.get("Content-Type"), "image/jpeg");
    EXPECT_EQ(r.sent.get("Cache-Control"), "public, max-age=86400");
    EXPECT_EQ(r.sent.get("Content-Security-Policy"), "sandbox; default-src 'none'");

    struct Case {
        std::string name;
        int status;
    };
    // 64 times 'c' is a valid hash without a thumbnail, so 404. The rest must be refused by form:
    // %2F and %2e are an encoded slash and dot, which decode to ../outside, 63 characters is one
    // too short, and 'g' is not a hex digit.
    const Case cases[] = {
        {std::string(64, 'c'), 404}, {"..%2Foutside", 400},       {"..", 400},
        {"%2e%2e%2foutside", 400},   {std::string(63, 'a'), 400}, {std::string(64, 'g'), 400},
    };
    for (const auto& c : cases) {
        auto t = call({.target = "/api/thumbnail/" + c.name + ".jpg"});
        EXPECT_EQ(t.status(), c.status) << c.name;
        // Checked for refusals too, so the outside file's content may not slip into an error body
        // either.
        EXPECT_EQ(t.body.find("not for clients"), std::string::npos) << c.name;
    }
}

TEST_F(StreamingTest, FinishedTranscodeIsStreamedInsteadOfTheChunks) {
    const std::string data = pattern(150000, 11);
    const std::string hash = uploaded("talk.mkv", data, alice_);
    const std::string mp4 = pattern(9000, 12);
    write_file(dir_.sub("stream.mp4"), mp4);
    auto tm = std::make_shared<FakeTranscoding>();
    // A status without a path, as while a job runs: the stream must fall back to the stored
    // original.
    tm->statuses[hash] = "processing";
    with_transcoding(tm);

    auto original = call({.target = "/api/stream/" + hash});
    EXPECT_TRUE(original.body == data);

    // The routes are not registered again after this change, so it takes effect only because the
    // handler asks the manager on each request.
    tm->statuses[hash] = "completed";
    tm->paths[hash] = dir_.sub("stream.mp4");
    auto whole = call({.target = "/api/stream/" + hash});
    ASSERT_EQ(whole.status(), 200) << whole.body;
    EXPECT_TRUE(whole.body == mp4);
    EXPECT_EQ(whole.sent.get("Content-Type"), "video/mp4");
    // The name is built from the original's: talk.mkv loses its extension and becomes
    // talk_transcoded.mp4.
    EXPECT_EQ(whole.sent.get("Content-Disposition"), "inline; filename=\"talk_transcoded.mp4\"");
    // The file hash describes the bytes of the original, so it cannot serve as the tag of this
    // other file.
    EXPECT_FALSE(whole.sent.has("ETag"));
    // Ranges count against the transcoded file's 9000 bytes, so an open range from 8990 is its
    // last ten.
    auto part = call({.target = "/api/stream/" + hash, .headers = {{"Range", "bytes=8990-"}}});
    EXPECT_EQ(part.status(), 206);
    EXPECT_EQ(part.sent.get("Content-Range"), "bytes 8990-8999/9000");
    EXPECT_TRUE(part.body == mp4.substr(8990));
    // 9000 is the size of the transcoded file and so just past its end, though it would be a valid
    // start in the 150000-byte original.
    auto bad = call({.target = "/api/stream/" + hash, .headers = {{"Range", "bytes=9000-"}}});
    EXPECT_EQ(bad.status(), 416);
    EXPECT_EQ(bad.sent.get("Content-Range"), "bytes */9000");
}

TEST_F(StreamingTest, TranscodingStatusReportsEachState) {
    const std::string video = uploaded("talk.mkv", pattern(150000, 13), alice_);
    const std::string other = uploaded("notes.bin", pattern(70000, 14), alice_);
    write_file(dir_.sub("out.mp4"), pattern(777, 15));
    // Expects 200 in each state: "disabled" and "failed" are reports about the video, not errors
    // of the request.
    auto status = [&](const std::string& hash) {
        auto r = call({.target = "/api/users/me/files/" + hash + "/transcoding-status", .token = alice_});
        EXPECT_EQ(r.status(), 200) << r.body;
        return body_json(r);
    };
    auto off = status(video);
    EXPECT_EQ(off["transcoding_enabled"], false);
    EXPECT_EQ(off["status"], "disabled");
    EXPECT_EQ(off["message"], "Transcoding is not enabled");
    EXPECT_EQ(status(other)["message"], "File is not a video or video info unavailable");
    EXPECT_EQ(call({.target = "/api/users/me/files/" + video + "/transcoding-status"}).status(), 401);

    auto tm = std::make_shared<FakeTranscoding>();
    with_transcoding(tm);
    struct Case {
        std::string status;
        const char* message;  // null: none
        bool progress;
    };
    // The progress column says whether the manager has a job for the video, which decides if the
    // answer carries a job_id.
    const Case cases[] = {
        {"queued", "Video is queued for transcoding", true},
        {"processing", "Video is being transcoded", true},
        {"failed", "Transcoding failed - serving original", false},
        {"completed", nullptr, false},
        {"web_compatible", nullptr, false},
        {"unknown", "Transcoding status unknown", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        tm->statuses[video] = c.status;
        // The fake lives through the whole loop, so what the last case put in jobs and paths is
        // cleared first. Otherwise the job from "processing" would still give "failed" a job_id.
        tm->jobs.clear();
        // Progress 0 is a real job that has just begun. It must still produce a job_id, so the
        // handler has to go by the bool and not by the number.
        if (c.progress) tm->jobs[video] = 0;
        tm->paths.clear();
        if (c.status == "completed") tm->paths[video] = dir_.sub("out.mp4");
        tm->errors[video] = c.status == "failed" ? "transcoding failed: exit status 1: Invalid data" : "";
        auto v = status(video);
        EXPECT_EQ(v["status"], c.status);
        EXPECT_EQ(v["original_file"], "talk.mkv");
        EXPECT_EQ(v.contains("message"), c.message != nullptr);
        if (c.message) {
            EXPECT_EQ(v["message"], c.message);
        }
        EXPECT_EQ(v.contains("job_id"), c.progress);
        if (c.progress) {
            EXPECT_EQ(v["job_id"], "transcode_" + video);
        }
        // "web_compatible" counts as available although no path is set for it.
        EXPECT_EQ(v.contains("transcoded_available"), c.status == "completed" || c.status == "web_compatible");
        if (c.status == "completed") {
            // 777 is the size of out.mp4 on disk. The path is reported as the bare file name, so
            // the server's directories do not show in the answer.
            EXPECT_EQ(v["transcoded_size"], 777);
            EXPECT_EQ(v["transcoded_path"], "out.mp4");
        }
        if (c.status == "failed") {
            EXPECT_EQ(v["error"], "transcoding failed: exit status 1: Invalid data");
        }
    }
}

}  // namespace
}  // namespace apitest
