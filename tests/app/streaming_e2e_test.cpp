// Playback as a new user meets it, against the built binary: curl resuming a cut download,
// HLS read by ffmpeg and played by the player page in headless Chromium, uploaded videos
// transcoded in the background and then streamed, and a gateway without ffmpeg.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "crypto/hash.h"
#include "json/json.h"
#include "node_support.h"
#include "process_session.h"
#include "quenlow_process.h"
#include "raw_client.h"

namespace {

using namespace apptest;

constexpr const char* kToken = "streaming-session-token";
// As a browser's download manager would: the download and stream routes turn away agents
// that call themselves curl.
const std::string kCurl = "curl -A 'Mozilla/5.0 (X11; Linux x86_64)' ";
const std::string kOwner(64, 'd');

// A file that does not exist reads as an empty string, so callers that need content have to check
// for it themselves.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Asks the shell, which looks the name up in PATH; the program itself is not run.
bool have(const std::string& program) { return run_command("command -v " + program + " >/dev/null 2>&1").second == 0; }

class StreamingE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have("curl")) GTEST_SKIP() << "curl is not installed";
    }
    // Starts the gateway with this chunk size and extra configuration, and a session for kOwner.
    void start(int64_t chunk_size, const std::string& extra = "", int64_t blob_threshold = 1024) {
        // Works by replacing text in the generated YAML. A string that is no longer there makes
        // find return npos and replace throw, so a test never runs with sizes other than those it
        // asked for.
        std::string yaml = q_.config("gateway-only", true, false, false, extra);
        const std::string from = "chunk_size: 4096";
        yaml.replace(yaml.find(from), from.size(), "chunk_size: " + std::to_string(chunk_size));
        const std::string threshold = "blob_threshold: 1024";
        yaml.replace(yaml.find(threshold), threshold.size(), "blob_threshold: " + std::to_string(blob_threshold));
        const std::string limit = "max_upload_size: 10MB";
        yaml.replace(yaml.find(limit), limit.size(), "max_upload_size: 100MB");
        q_.start(yaml);
        ASSERT_TRUE(q_.wait_for_port(q_.gateway_port)) << q_.log();
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(add_session(q_, kToken, kOwner));
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(q_.gateway_port) + path;
    }
    // The file hash of an upload through curl.
    std::string upload(const fs::path& file) {
        // Runs without -f, so that an error answer from the gateway ends up in the failure message
        // below instead of being dropped by curl.
        auto r = run_command(kCurl + "-s -H 'Authorization: Bearer " + std::string(kToken) + "' -F 'file=@" +
                             file.string() + "' " + url("/api/upload"));
        auto v = json::parse(r.first);
        EXPECT_TRUE(v.ok() && v->contains("file_hash")) << r.first;
        // The function returns a value and so cannot use ASSERT. An empty hash signals the
        // failure, and the tests assert that it is not empty before they go on.
        return v.ok() && v->contains("file_hash") ? (*v)["file_hash"].get<std::string>() : "";
    }
    // Asks with kOwner's token. An answer that is not JSON comes back as a default value without a
    // status, so the polling loops simply try again.
    json::Value transcoding_status(const std::string& hash) {
        auto r = run_command(kCurl + "-s -H 'Authorization: Bearer " + std::string(kToken) + "' " +
                             url("/api/users/me/files/" + hash + "/transcoding-status"));
        auto v = json::parse(r.first);
        return v.ok() ? *v : json::Value();
    }
    // A short test video made by ffmpeg; false when ffmpeg cannot make it.
    bool video(const fs::path& out, const std::string& codecs, int seconds = 3) {
        const std::string d = std::to_string(seconds);
        // Both inputs are generated by ffmpeg, a test picture and a 440 Hz tone, so no sample file
        // is needed. The codecs text stands after the inputs and before the output name, which
        // makes its options apply to the output.
        return run_command("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25:duration=" + d +
                           " -f lavfi -i sine=frequency=440:duration=" + d + " -shortest " + codecs + " -y '" +
                           out.string() + "' 2>&1")
                   .second == 0;
    }
    // Gives one name per stream in the order of the streams: the output "h264\naac\n" becomes the
    // list h264, aac. A target that ffprobe cannot read on a quiet run gives an empty list.
    std::vector<std::string> codecs(const std::string& target) {
        auto r = run_command("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + target + "'");
        std::vector<std::string> out;
        std::istringstream lines(r.first);
        for (std::string l; std::getline(lines, l);)
            if (!l.empty()) out.push_back(l);
        return out;
    }
    std::string stdout_log() const { return slurp(q_.dir() / "stdout.log"); }
    struct Got {
        int status = 0;
        std::string headers, body;
    };
    // The body file is removed first, because a response without a body may leave it unwritten and
    // the body of an earlier call would then be read again. The status comes from curl's -w
    // output, which is 000, hence 0, when no HTTP answer arrived.
    Got get(const std::string& path) {
        const fs::path h = q_.dir() / "got.headers", b = q_.dir() / "got.body";
        fs::remove(b);
        auto r =
            run_command(kCurl + "-s -D '" + h.string() + "' -o '" + b.string() + "' -w '%{http_code}' " + url(path));
        return {std::atoi(r.first.c_str()), slurp(h), slurp(b)};
    }
    int count_log(const std::string& text) const {
        const std::string log = q_.log();
        int n = 0;
        // Moves on by one character after each match, so every occurrence in the log is counted.
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }

    Quenlow q_;
};

TEST_F(StreamingE2E, CurlResumesACutDownloadAndClientsLeavingMidStreamDoNoHarm) {
    // With chunks of 65536 bytes, the file of 6 MiB and 321 bytes makes 96 full chunks and a short
    // last one.
    start(65536);
    // Random bytes do not repeat from chunk to chunk, so a resumption from the wrong offset shows
    // up in the comparison. The fixed seed keeps the file the same on each run.
    std::mt19937_64 rng(7);
    std::string content(6 * 1024 * 1024 + 321, '\0');
    for (auto& c : content) c = static_cast<char>(rng());
    const fs::path file = q_.dir() / "big.bin";
    std::ofstream(file, std::ios::binary) << content;
    const std::string hash = upload(file);
    ASSERT_FALSE(hash.empty());

    // The first transfer cut by its reader part way, then resumed by curl from what it has.
    const fs::path out = q_.dir() / "out.bin";
    (void)run_command(kCurl + "-s " + url("/api/download/" + hash) + " 2>/dev/null | head -c 2345678 > '" +
                      out.string() + "'");
    // 35 full chunks are 2293760 bytes, so the cut lies 51918 bytes into the 36th. The resumption
    // therefore has to begin in the middle of a chunk.
    ASSERT_EQ(fs::file_size(out), 2345678u);
    // "-C -" makes curl take the offset from the size of the partial file, so it asks for the
    // bytes from 2345678 on and appends them.
    auto resumed = run_command(kCurl + "-s -f -C - -o '" + out.string() + "' " + url("/api/download/" + hash));
    EXPECT_EQ(resumed.second, 0);
    EXPECT_TRUE(slurp(out) == content) << "resumed copy differs";

    // A resumption of a complete file is refused with the size, and curl takes it as done.
    auto again =
        run_command(kCurl + "-s -o /dev/null -w '%{http_code}' -H 'Range: bytes=" + std::to_string(content.size()) +
                    "-' " + url("/api/download/" + hash));
    // The range starts at content.size(), one past the last byte, so no byte of the file can
    // satisfy it.
    EXPECT_EQ(again.first, "416");

    // Clients that read a little of a stream and leave.
    const std::size_t threads = q_.threads();
    // The count above is the baseline for the check below. Each client is destroyed at the end of
    // its round, and its small receive buffer keeps the gateway from handing over the whole file
    // beforehand, so it is still sending when the client goes.
    for (int i = 0; i < 20; ++i) {
        RawClient c(q_.gateway_port, {.receive_buffer = 4096});
        ASSERT_TRUE(c.send("GET /api/stream/" + hash + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        (void)c.read_response(std::chrono::milliseconds(20));
    }
    // The gateway notices a vanished client only when it next uses the socket, so it gets half a
    // second before its threads are counted.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(run_command(kCurl + "-s -o /dev/null -w '%{http_code}' " + url("/api/health")).first, "200");
    EXPECT_LE(q_.threads(), threads + 2) << "clients that left hold threads";
    // The file hash is the SHA-256 of the content, and sha256sum prints its digest as the first 64
    // characters, so the stream is verified without keeping a copy.
    auto whole = run_command(kCurl + "-s -f " + url("/api/stream/" + hash) + " | sha256sum");
    EXPECT_EQ(whole.first.substr(0, 64), hash);
}

// For a 24 s video stored in chunks and a 6 s one stored whole: the playlist and its segments
// as ffmpeg, ffprobe and a player read them, made once however many ask at first.
TEST_F(StreamingE2E, HlsOfChunkedAndWholeVideosDecodesToTheEnd) {
    if (!have("ffmpeg") || !have("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    // The blob threshold of 300000 bytes is meant to lie between the sizes of the two videos, so
    // one run covers both ways of storing a file.
    start(65536, "", 300000);
    struct Case {
        std::string name;
        int seconds;
        std::string size;
        bool whole;
    };
    const Case cases[] = {{"long.mp4", 24, "320x240", false}, {"short.mp4", 6, "160x120", true}};
    std::string played;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = q_.dir() / c.name;
        // A keyframe every 50 frames at 25 frames a second is one every 2 s, which gives the
        // segmenter regular places to cut at about 6 s.
        ASSERT_TRUE(video(file, "-s " + c.size + " -c:v libx264 -preset ultrafast -g 50 -c:a aac", c.seconds));
        // Encoded sizes may vary with the ffmpeg in use. This confirms that the video really fell
        // on the side of the threshold the case is about.
        ASSERT_EQ(fs::file_size(file) < 300000, c.whole);
        const std::string hash = upload(file);
        ASSERT_FALSE(hash.empty());
        if (!c.whole) played = hash;
        const std::string path = "/api/stream/" + hash + "/playlist.m3u8";

        // First requests at once: one job, each answered with the playlist or told to retry.
        const auto codes = run_command("for i in 1 2 3 4 5 6; do " + kCurl + "-s -o /dev/null -w '%{http_code}\\n' " +
                                       url(path) + " & done; wait");
        std::istringstream answers(codes.first);
        for (std::string code; answers >> code;) EXPECT_TRUE(code == "200" || code == "503") << code;
        Got pl;
        // Polls for up to 300 rounds, 100 ms apart, while the rendition is being made. Each 503 on
        // the way has to tell the client when to come back.
        for (int i = 0; i < 300 && (pl = get(path)).status == 503; ++i) {
            EXPECT_NE(pl.headers.find("Retry-After: "), std::string::npos) << pl.headers;
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_EQ(pl.status, 200) << pl.body << q_.log();
        EXPECT_NE(pl.headers.find("Content-Type: application/vnd.apple.mpegurl"), std::string::npos) << pl.headers;
        EXPECT_EQ(pl.body.find("://"), std::string::npos) << "segment URLs are not relative:\n" << pl.body;
        // Six parallel requests and all the polling must have led to a single rendition, which the
        // number of log lines shows.
        EXPECT_EQ(count_log("HLS rendition of " + hash.substr(0, 8) + " ready"), 1) << q_.log();

        double sum = 0;
        std::vector<std::string> names;
        std::istringstream lines(pl.body);
        // Collects durations and addresses. "#EXTINF:" is 8 characters long, and stod stops at the
        // comma behind the number. The map prefix is 16 long, so taking size - 17 characters from
        // there also drops the closing quote: #EXT-X-MAP:URI="segment/init.mp4" yields
        // segment/init.mp4. Other lines starting with '#' are ignored.
        for (std::string l; std::getline(lines, l);) {
            if (l.starts_with("#EXTINF:"))
                sum += std::stod(l.substr(8));
            else if (l.starts_with("#EXT-X-MAP:URI=\""))
                names.push_back(l.substr(16, l.size() - 17));
            else if (!l.empty() && l[0] != '#')
                names.push_back(l);
        }
        // One init section and at least one segment; the checks below use names.front() and would
        // be undefined on an empty list.
        ASSERT_GE(names.size(), 2u) << pl.body;
        EXPECT_EQ(names.front(), "segment/init.mp4");
        const double original = std::stod(
            run_command("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file.string() + "'").first);
        EXPECT_NEAR(sum, original, 0.5) << pl.body;
        if (!c.whole) {
            // 24 s in pieces of about 6 s is four segments, and the init section makes five names.
            EXPECT_GE(names.size(), 5u) << "24 s in segments of about 6 s";
        }

        // Decodes the whole stream and throws the result away. At this log level ffmpeg prints
        // errors only, so empty output means that every segment was fetched and decoded without
        // complaint.
        const auto decoded = run_command("ffmpeg -nostdin -v error -i '" + url(path) + "' -f null - 2>&1");
        EXPECT_EQ(decoded.second, 0) << decoded.first;
        EXPECT_EQ(decoded.first, "") << "ffmpeg reported errors";
        const auto probed =
            run_command("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + url(path) + "'");
        EXPECT_NEAR(std::stod(probed.first), c.seconds, 1.0) << probed.first;

        for (const auto& n : names) {
            SCOPED_TRACE(n);
            const Got seg = get("/api/stream/" + hash + "/" + n);
            ASSERT_EQ(seg.status, 200);
            const bool init = n == names.front();
            EXPECT_NE(seg.headers.find(init ? "Content-Type: video/mp4" : "Content-Type: video/iso.segment"),
                      std::string::npos)
                << seg.headers;
            // An MP4 box begins with a 4-byte size and then its 4-letter type, so the type of the
            // first box stands at offset 4.
            EXPECT_EQ(seg.body.substr(4, 4), init ? "ftyp" : "styp")
                << "not an fMP4 " << (init ? "init section" : "segment");
            // The init section describes the tracks in moov, while each segment carries its own
            // moof; a player needs the first before it can use the second.
            EXPECT_NE(seg.body.find(init ? "moov" : "moof"), std::string::npos);
        }
        // The list holds the init section and the segments counted from 0, so its size minus one
        // is the first number past the end. Five names mean segment_0 to segment_3, and segment_4
        // is asked for.
        const std::string past =
            "/api/stream/" + hash + "/segment/segment_" + std::to_string(names.size() - 1) + ".m4s";
        EXPECT_EQ(get(past).status, 404);
        EXPECT_TRUE(fs::exists(q_.dir() / "data/hls" / hash / "playlist.m3u8"));
    }
    // The work folder may be missing or empty, but nothing half-made may remain once both
    // renditions are finished.
    EXPECT_TRUE(!fs::exists(q_.dir() / "data/hls/.work") || fs::is_empty(q_.dir() / "data/hls/.work"));

    // The player page plays the long one through HLS, with nothing refused by its policy.
    if (!fs::exists("/usr/bin/chromium") || !testnode::available()) GTEST_SKIP() << "chromium or node is missing";
    // The browser's own HLS where it has one, hls.js where it has none.
    for (const std::string how : {"native", "no-native-hls"}) {
        SCOPED_TRACE(how);
        // Passes the base address and the hash of the 24 s video to the script, which reports what
        // the page did as JSON on its output.
        auto r = run_command("node " QUENLOW_SOURCE_DIR "/tests/e2e/streaming/hls_play.mjs '" + url("") + "' " +
                             played + " 2 30000 " + how);
        ASSERT_EQ(r.second, 0) << r.first;
        auto report = json::parse(r.first);
        ASSERT_TRUE(report.ok()) << r.first;
        const std::string mode = (*report)["mode"];
        // Whether Chromium plays HLS by itself depends on its build, so either mode is accepted
        // here. With native support taken away only hls.js can do it.
        if (how == "native") {
            EXPECT_TRUE(mode == "hls" || mode == "hls.js") << r.first;
        } else {
            EXPECT_EQ(mode, "hls.js") << r.first;
        }
        EXPECT_GT((*report)["currentTime"].get<double>(), 2.0) << r.first;
        EXPECT_GT((*report)["hlsRequests"].get<int>(), 0) << r.first;
        // The type is tested first, so that a report without the list does not pass for one with
        // an empty list.
        EXPECT_TRUE((*report)["consoleErrors"].is_array() && (*report)["consoleErrors"].empty()) << r.first;
        EXPECT_TRUE((*report)["violations"].is_array() && (*report)["violations"].empty()) << r.first;
        EXPECT_EQ((*report)["hlsStatus"], "") << r.first;
    }
}

// Uploads that are no video HLS can carry: a clear JSON error, no folder left, the gateway up,
// and the file still streamed as it is.
TEST_F(StreamingE2E, HlsOfBrokenOrUnsupportedUploadsIsAClearError) {
    if (!have("ffmpeg") || !have("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    start(65536);
    const fs::path whole = q_.dir() / "whole.mp4";
    ASSERT_TRUE(video(whole, "-c:v libx264 -preset ultrafast -c:a aac", 4));
    const std::string bytes = slurp(whole);
    // ffmpeg writes the index of an MP4 behind the media data unless told otherwise, so keeping
    // the first two thirds loses it and the file can no longer be opened.
    std::ofstream(q_.dir() / "cut.mp4", std::ios::binary) << bytes.substr(0, bytes.size() * 2 / 3);
    std::ofstream(q_.dir() / "notes.mp4", std::ios::binary) << std::string(5000, 'n');
    // This one is a sound video, but its codecs would have to be converted for HLS, and the
    // configuration of this test does not turn transcoding on.
    ASSERT_TRUE(video(q_.dir() / "old.mkv", "-c:v mpeg4 -c:a mp2", 2));
    struct Case {
        std::string name;
        int status;
        std::string details;  // the start of the error's details
    };
    const Case cases[] = {
        {"cut.mp4", 415, "not a playable video: "},
        {"notes.mp4", 415, "not a playable video: "},
        {"old.mkv", 415, "video mpeg4 with audio mp2 needs transcoding for HLS, and transcoding is off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string hash = upload(q_.dir() / c.name);
        ASSERT_FALSE(hash.empty());
        Got r;
        // A 503 only means that the attempt is still under way; the loop waits for the final
        // answer.
        for (int i = 0; i < 300 && (r = get("/api/stream/" + hash + "/playlist.m3u8")).status == 503; ++i)
            std::this_thread::sleep_for(100ms);
        EXPECT_EQ(r.status, c.status) << r.body;
        auto v = json::parse(r.body);
        ASSERT_TRUE(v.ok()) << r.body;
        EXPECT_TRUE((*v)["error"]["details"].get<std::string>().starts_with(c.details)) << r.body;
        EXPECT_FALSE(fs::exists(q_.dir() / "data/hls" / hash));
        // A segment asked for directly must give the same status as the playlist, so the failure
        // does not depend on which address a client tries first.
        EXPECT_EQ(get("/api/stream/" + hash + "/segment/segment_0.m4s").status, c.status);
        // Being unfit for HLS does not affect the plain stream, which returns the uploaded bytes
        // unchanged.
        EXPECT_EQ(get("/api/stream/" + hash).body, slurp(q_.dir() / c.name));
    }
    EXPECT_TRUE(!fs::exists(q_.dir() / "data/hls/.work") || fs::is_empty(q_.dir() / "data/hls/.work"));
    EXPECT_EQ(get("/api/health").status, 200);
}

TEST_F(StreamingE2E, UploadedVideosAreTranscodedOrMarkedWebCompatible) {
    if (!have("ffmpeg") || !have("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    // A single worker handles the two uploads below one after the other.
    start(65536, "transcoding:\n  enabled: true\n  auto_transcode: true\n  concurrent_jobs: 1\n  work_dir: " +
                     (q_.dir() / "work").string() + "\n");
    ASSERT_TRUE(q_.wait_for_log("Transcoding enabled with 1 concurrent workers")) << q_.log();
    const fs::path mkv = q_.dir() / "talk.mkv", mp4 = q_.dir() / "web.mp4";
    ASSERT_TRUE(video(mkv, "-c:v mpeg4 -c:a mp2", 5));
    ASSERT_TRUE(video(mp4, "-c:v libx264 -preset ultrafast -c:a aac"));
    // The declarations run from left to right, so the Matroska file is uploaded first and the
    // web-ready one second.
    const std::string other = upload(mkv), web = upload(mp4);
    ASSERT_FALSE(other.empty());
    ASSERT_FALSE(web.empty());

    std::vector<std::string> seen;
    for (int i = 0; i < 600; ++i) {
        auto v = transcoding_status(other);
        const std::string s = v.contains("status") ? v["status"].get<std::string>() : "";
        // Stores a status only when it differs from the one before, so the list is the sequence of
        // changes and not of polls.
        if (seen.empty() || seen.back() != s) seen.push_back(s);
        if (s == "processing") {
            EXPECT_EQ(v["job_id"], "transcode_" + other);
        }
        if (s == "completed" || s == "failed") break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(seen.back(), "completed") << q_.log();
    // Polling may miss a short state, so gaps are allowed, but each change has to lead further
    // down this list. "queued" then "completed" passes with positions 2 and 4, while "processing"
    // then "queued" fails with 3 and 2.
    const std::vector<std::string> order = {"", "unknown", "queued", "processing", "completed"};
    for (std::size_t i = 1; i < seen.size(); ++i) {
        auto a = std::find(order.begin(), order.end(), seen[i - 1]), b = std::find(order.begin(), order.end(), seen[i]);
        EXPECT_LT(a, b) << seen[i - 1] << " then " << seen[i];
    }
    auto done = transcoding_status(other);
    EXPECT_EQ(done["transcoded_available"], true);
    EXPECT_EQ(done["transcoded_path"], "stream.mp4");

    const fs::path got = q_.dir() / "got.mp4";
    // "-D -" prints the headers to standard output while the body goes to the file, so r.first
    // holds only the headers.
    auto r = run_command(kCurl + "-s -f -D - -o '" + got.string() + "' " + url("/api/stream/" + other));
    EXPECT_NE(r.first.find("Content-Type: video/mp4"), std::string::npos) << r.first;
    EXPECT_NE(r.first.find("talk_transcoded.mp4"), std::string::npos) << r.first;
    EXPECT_EQ(codecs(got.string()), (std::vector<std::string>{"h264", "aac"}));
    const std::string bytes = slurp(got);
    // With moov ahead of mdat a player can begin before it has the whole file. A missing moov
    // gives npos, which is not less than any position, so that fails as well.
    EXPECT_LT(bytes.find("moov"), bytes.find("mdat")) << "the index is not at the front";
    EXPECT_TRUE(fs::is_empty(q_.dir() / "work/temp")) << "a rebuilt input was left behind";

    // Waits up to 200 rounds of 20 ms; the check is repeated after the loop, because running out
    // of rounds ends it too.
    for (int i = 0; i < 200 && transcoding_status(web)["status"] != "web_compatible"; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(transcoding_status(web)["status"], "web_compatible");
    // A file that is already fit for the web gets no output folder of its own.
    EXPECT_FALSE(fs::exists(q_.dir() / "work" / web));
    EXPECT_TRUE(q_.wait_for_log("doesn't need transcoding (already web-compatible)"));
}

// The attack of one user on another through the transcoder: A uploads "holiday.mp4" whose
// bytes are an HLS playlist naming V's private transcoded video. Neither A's stream nor A's
// playlist may carry V's bytes.
TEST_F(StreamingE2E, AnUploadedPlaylistCannotReadAnotherUsersPrivateVideo) {
    if (!have("ffmpeg") || !have("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    const fs::path work = q_.dir() / "work";
    start(4096, "transcoding:\n  enabled: true\n  auto_transcode: true\n  concurrent_jobs: 1\n  work_dir: " +
                    work.string() + "\n");
    ASSERT_TRUE(q_.wait_for_log("Transcoding enabled with 1 concurrent workers")) << q_.log();
    const fs::path mkv = q_.dir() / "secret.mkv";
    ASSERT_TRUE(video(mkv, "-c:v mpeg4 -c:a mp2", 3));
    const std::string victim = upload(mkv);
    ASSERT_FALSE(victim.empty());
    // The transcoded file belongs to a private upload from here on, which is what makes its bytes
    // worth looking for later.
    auto priv =
        run_command(kCurl + "-s -o /dev/null -w '%{http_code}' -X PUT -H 'Authorization: Bearer " +
                    std::string(kToken) + "' -H 'Content-Type: application/json' -d '{\"access_level\":\"private\"}' " +
                    url("/api/users/me/files/" + victim + "/access"));
    ASSERT_EQ(priv.first, "200");
    // The transcoded file has to exist before the playlist is uploaded, or the playlist would name
    // nothing and the test would prove nothing.
    for (int i = 0; i < 600 && transcoding_status(victim)["status"] != "completed"; ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(transcoding_status(victim)["status"], "completed") << q_.log();
    // Read straight from the work folder, so the reference does not depend on the routes under
    // test.
    const std::string secret = slurp(work / victim / "stream.mp4");
    ASSERT_FALSE(secret.empty());

    const std::string attacker = "attacker-session-token";
    ASSERT_TRUE(add_session(q_, attacker, std::string(64, 'e')));
    // Longer than the chunk size, so that it is stored in chunks and queued for transcoding.
    std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n";
    // Each round names the video twice, by a path relative to a neighbouring folder and by a file:
    // address. A round is longer than 100 bytes, so a hundred of them are well above the 4096-byte
    // chunk size.
    for (int i = 0; i < 100; ++i)
        playlist += "#EXTINF:10,\n../" + victim +
                    "/stream.mp4\n#EXTINF:10,\nfile:" + (work / victim / "stream.mp4").string() + "\n";
    playlist += "#EXT-X-ENDLIST\n";
    std::ofstream(q_.dir() / "holiday.mp4", std::ios::binary) << playlist;
    auto up = run_command(kCurl + "-s -H 'Authorization: Bearer " + attacker + "' -F 'file=@" +
                          (q_.dir() / "holiday.mp4").string() + "' " + url("/api/upload"));
    auto v = json::parse(up.first);
    ASSERT_TRUE(v.ok() && v->contains("file_hash")) << up.first;
    const std::string hash = (*v)["file_hash"];
    std::string status;
    // Polls with the second user's own token, since transcoding_status() always asks as kOwner.
    for (int i = 0; i < 600; ++i) {
        auto r = run_command(kCurl + "-s -H 'Authorization: Bearer " + attacker + "' " +
                             url("/api/users/me/files/" + hash + "/transcoding-status"));
        auto st = json::parse(r.first);
        status = st.ok() && st->contains("status") ? (*st)["status"].get<std::string>() : "";
        if (status == "failed" || status == "completed") break;
        std::this_thread::sleep_for(20ms);
    }
    // The job has to be tried and to fail; a status that never settles would not equal "failed"
    // either.
    EXPECT_EQ(status, "failed");
    EXPECT_FALSE(fs::exists(work / hash)) << "a transcode of the playlist was made";
    // Anyone's stream of A's file is A's own bytes.
    EXPECT_EQ(run_command(kCurl + "-s " + url("/api/stream/" + hash)).first, playlist);
    // Nothing written anywhere holds V's bytes.
    for (const auto& e : fs::recursive_directory_iterator(q_.dir())) {
        // The victim's own transcoded file is the one place where the bytes belong.
        if (!e.is_regular_file() || e.path() == work / victim / "stream.mp4") continue;
        // The sample is taken from the middle of the file, away from the headers that many MP4
        // files have in common.
        EXPECT_EQ(slurp(e.path()).find(secret.substr(secret.size() / 2, 4096)), std::string::npos) << e.path();
    }
}

TEST_F(StreamingE2E, WithoutFfmpegTranscodingIsOffAndUploadsWork) {
    // The value is copied before PATH is changed, because setenv may invalidate the pointer that
    // getenv returned.
    const char* path = std::getenv("PATH");
    const std::string saved = path ? path : "";
    // An empty folder as the whole PATH hides every installed ffmpeg from the gateway, which
    // inherits the environment when it is started.
    fs::create_directories(q_.dir() / "nobin");
    ::setenv("PATH", (q_.dir() / "nobin").c_str(), 1);
    // PATH is put back as soon as the gateway runs. The running process keeps the one it was
    // given, while upload() and the other helpers need curl again.
    start(65536,
          "transcoding:\n  enabled: true\n  auto_transcode: true\n  work_dir: " + (q_.dir() / "work").string() + "\n");
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_TRUE(q_.wait_for_log("Warning: Failed to initialize transcoder: ffmpeg not found in PATH")) << q_.log();
    EXPECT_TRUE(q_.wait_for_log("Transcoding will be disabled"));
    // The upload is larger than one chunk and bears a video name, so only the missing transcoder
    // keeps it out of the queue.
    std::string data(200000, 'v');
    std::ofstream(q_.dir() / "movie.mkv", std::ios::binary) << data;
    const std::string hash = upload(q_.dir() / "movie.mkv");
    ASSERT_FALSE(hash.empty());
    auto v = transcoding_status(hash);
    EXPECT_EQ(v["transcoding_enabled"], false);
    EXPECT_EQ(v["message"], "Transcoding is not enabled");
    // wc prints the count with a newline, so the stream has to deliver all 200000 bytes.
    EXPECT_EQ(run_command(kCurl + "-s -f " + url("/api/stream/" + hash) + " | wc -c").first, "200000\n");
}

TEST_F(StreamingE2E, RunningFfmpegIsKilledWhenTheGatewayStops) {
    // A stand-in ffmpeg that records its process id and nice value, then runs until killed.
    const fs::path bin = q_.dir() / "fakebin";
    fs::create_directories(bin);
    std::ofstream(bin / "ffmpeg") << "#!/bin/sh\n/usr/bin/nice > \"${0%/*}/nice\"\necho $$ > \"${0%/*}/pid.tmp\"\n"
                                     "/bin/mv \"${0%/*}/pid.tmp\" \"${0%/*}/pid\"\nexec /bin/sleep 60\n";
    // Its ffprobe finds MPEG-4 video in Matroska, so the upload is queued.
    std::ofstream(bin / "ffprobe") << "#!/bin/sh\necho '{\"format\": {\"format_name\": \"matroska,webm\"}, "
                                      "\"streams\": [{\"codec_type\": \"video\", \"codec_name\": \"mpeg4\"}]}'\n";
    // A stream creates files without the execute bit, and the gateway could not start the scripts
    // without it.
    fs::permissions(bin / "ffmpeg", fs::perms(0755));
    fs::permissions(bin / "ffprobe", fs::perms(0755));
    const char* path = std::getenv("PATH");
    const std::string saved = path ? path : "";
    ::setenv("PATH", bin.c_str(), 1);
    start(65536, "transcoding:\n  enabled: true\n  auto_transcode: true\n  nice_level: 5\n  work_dir: " +
                     (q_.dir() / "work").string() + "\n");
    ::setenv("PATH", saved.c_str(), 1);
    // The content is no real video; the gateway learns its format from the ffprobe script alone.
    std::ofstream(q_.dir() / "clip.mkv", std::ios::binary) << std::string(200000, 'm');
    ASSERT_FALSE(upload(q_.dir() / "clip.mkv").empty());
    // The pid file marks the moment when the process is really running. Stopping the gateway
    // earlier would not test the killing of a live child.
    for (int i = 0; i < 500 && !fs::exists(bin / "pid"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(bin / "pid")) << q_.log();
    // nice without arguments prints the current level, here the nice_level of 5 from the
    // configuration.
    EXPECT_EQ(slurp(bin / "nice"), "5\n");
    const pid_t ffmpeg = std::stoi(slurp(bin / "pid"));
    EXPECT_EQ(q_.stop(), 0);
    // Signal 0 delivers nothing and only tests whether the process exists. The sleep would last 60
    // s, so its absence right after stop() means that it was ended and did not run out.
    EXPECT_NE(::kill(ffmpeg, 0), 0) << "ffmpeg outlived the gateway";
}

}  // namespace
