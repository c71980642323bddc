// Playback as a new user meets it, against the built binary: curl resuming a cut download,
// hls.js in headless Chromium playing a transport stream's playlist, uploaded videos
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
const std::string curl = "curl -A 'Mozilla/5.0 (X11; Linux x86_64)' ";
const std::string kOwner(64, 'd');

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

bool have(const std::string& program) { return run_command("command -v " + program + " >/dev/null 2>&1").second == 0; }

class StreamingE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have("curl")) GTEST_SKIP() << "curl is not installed";
    }
    // Starts the gateway with this chunk size and extra configuration, and a session for kOwner.
    void start(int64_t chunk_size, const std::string& extra = "") {
        std::string yaml = q_.config("gateway-only", true, false, false, extra);
        const std::string from = "chunk_size: 4096";
        yaml.replace(yaml.find(from), from.size(), "chunk_size: " + std::to_string(chunk_size));
        const std::string limit = "max_upload_size: 10MB";
        yaml.replace(yaml.find(limit), limit.size(), "max_upload_size: 100MB");
        q_.start(yaml);
        ASSERT_TRUE(q_.wait_for_port(q_.gateway_port)) << q_.log();
        ASSERT_TRUE(AddSession(q_, kToken, kOwner));
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(q_.gateway_port) + path;
    }
    // The file hash of an upload through curl.
    std::string upload(const fs::path& file) {
        auto r = run_command(curl + "-s -H 'Authorization: Bearer " + std::string(kToken) + "' -F 'file=@" +
                             file.string() + "' " + url("/api/upload"));
        auto v = json::parse(r.first);
        EXPECT_TRUE(v.ok() && v->contains("file_hash")) << r.first;
        return v.ok() && v->contains("file_hash") ? (*v)["file_hash"].get<std::string>() : "";
    }
    json::Value transcodingStatus(const std::string& hash) {
        auto r = run_command(curl + "-s -H 'Authorization: Bearer " + std::string(kToken) + "' " +
                             url("/api/users/me/files/" + hash + "/transcoding-status"));
        auto v = json::parse(r.first);
        return v.ok() ? *v : json::Value();
    }
    // A short test video made by ffmpeg; false when ffmpeg cannot make it.
    bool video(const fs::path& out, const std::string& codecs, int seconds = 3) {
        const std::string d = std::to_string(seconds);
        return run_command("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25:duration=" + d +
                           " -f lavfi -i sine=frequency=440:duration=" + d + " -shortest " + codecs + " -y '" +
                           out.string() + "' 2>&1")
                   .second == 0;
    }
    std::vector<std::string> codecs(const std::string& target) {
        auto r = run_command("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + target + "'");
        std::vector<std::string> out;
        std::istringstream lines(r.first);
        for (std::string l; std::getline(lines, l);)
            if (!l.empty()) out.push_back(l);
        return out;
    }
    std::string stdout_log() const { return slurp(q_.dir() / "stdout.log"); }

    Quenlow q_;
};

TEST_F(StreamingE2E, CurlResumesACutDownloadAndClientsLeavingMidStreamDoNoHarm) {
    start(65536);
    std::mt19937_64 rng(7);
    std::string content(6 * 1024 * 1024 + 321, '\0');
    for (auto& c : content) c = static_cast<char>(rng());
    const fs::path file = q_.dir() / "big.bin";
    std::ofstream(file, std::ios::binary) << content;
    const std::string hash = upload(file);
    ASSERT_FALSE(hash.empty());

    // The first transfer cut by its reader part way, then resumed by curl from what it has.
    const fs::path out = q_.dir() / "out.bin";
    (void)run_command(curl + "-s " + url("/api/download/" + hash) + " 2>/dev/null | head -c 2345678 > '" +
                      out.string() + "'");
    ASSERT_EQ(fs::file_size(out), 2345678u);
    auto resumed = run_command(curl + "-s -f -C - -o '" + out.string() + "' " + url("/api/download/" + hash));
    EXPECT_EQ(resumed.second, 0);
    EXPECT_TRUE(slurp(out) == content) << "resumed copy differs";

    // A resumption of a complete file is refused with the size, and curl takes it as done.
    auto again = run_command(curl + "-s -o /dev/null -w '%{http_code}' -H 'Range: bytes=" + std::to_string(content.size()) +
                             "-' " + url("/api/download/" + hash));
    EXPECT_EQ(again.first, "416");

    // Clients that read a little of a stream and leave.
    const std::size_t threads = q_.threads();
    for (int i = 0; i < 20; ++i) {
        RawClient c(q_.gateway_port, {.receive_buffer = 4096});
        ASSERT_TRUE(c.send("GET /api/stream/" + hash + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        (void)c.read_response(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(run_command(curl + "-s -o /dev/null -w '%{http_code}' " + url("/api/health")).first, "200");
    EXPECT_LE(q_.threads(), threads + 2) << "clients that left hold threads";
    auto whole = run_command(curl + "-s -f " + url("/api/stream/" + hash) + " | sha256sum");
    EXPECT_EQ(whole.first.substr(0, 64), hash);
}

TEST_F(StreamingE2E, HlsJsInChromiumPlaysTheTransportStream) {
    if (!have("ffmpeg") || !have("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    if (!testnode::Available()) GTEST_SKIP() << "node or the e2e packages are missing";
    // Chunks of whole transport-stream packets (188 bytes), so every segment starts on one.
    start(188 * 256);
    const fs::path ts = q_.dir() / "clip.ts";
    ASSERT_TRUE(video(ts, "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -f mpegts", 4));
    const std::string hash = upload(ts);
    ASSERT_FALSE(hash.empty());

    const std::string playlist = url("/api/stream/" + hash + "/playlist.m3u8");
    // ffprobe lists the streams once per program of the playlist.
    const auto found = codecs(playlist);
    EXPECT_NE(std::find(found.begin(), found.end(), "h264"), found.end()) << "ffprobe cannot read the playlist";
    EXPECT_NE(std::find(found.begin(), found.end(), "aac"), found.end());
    auto r = run_command("node " QUENLOW_SOURCE_DIR "/tests/e2e/streaming/hls_play.mjs '" + playlist + "' 20000");
    ASSERT_EQ(r.second, 0) << r.first;
    auto report = json::parse(r.first);
    ASSERT_TRUE(report.ok()) << r.first;
    EXPECT_EQ((*report)["manifestParsed"], true) << r.first;
    EXPECT_GT((*report)["fragLoaded"].get<int>(), 0) << r.first;
}

TEST_F(StreamingE2E, UploadedVideosAreTranscodedOrMarkedWebCompatible) {
    if (!have("ffmpeg") || !have("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    start(65536, "transcoding:\n  enabled: true\n  auto_transcode: true\n  concurrent_jobs: 1\n  work_dir: " +
                     (q_.dir() / "work").string() + "\n");
    ASSERT_TRUE(q_.wait_for_log("Transcoding enabled with 1 concurrent workers")) << q_.log();
    const fs::path mkv = q_.dir() / "talk.mkv", mp4 = q_.dir() / "web.mp4";
    ASSERT_TRUE(video(mkv, "-c:v mpeg4 -c:a mp2", 5));
    ASSERT_TRUE(video(mp4, "-c:v libx264 -preset ultrafast -c:a aac"));
    const std::string other = upload(mkv), web = upload(mp4);
    ASSERT_FALSE(other.empty());
    ASSERT_FALSE(web.empty());

    std::vector<std::string> seen;
    for (int i = 0; i < 600; ++i) {
        auto v = transcodingStatus(other);
        const std::string s = v.contains("status") ? v["status"].get<std::string>() : "";
        if (seen.empty() || seen.back() != s) seen.push_back(s);
        if (s == "processing") { EXPECT_EQ(v["job_id"], "transcode_" + other); }
        if (s == "completed" || s == "failed") break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(seen.back(), "completed") << q_.log();
    const std::vector<std::string> order = {"", "unknown", "queued", "processing", "completed"};
    for (std::size_t i = 1; i < seen.size(); ++i) {
        auto a = std::find(order.begin(), order.end(), seen[i - 1]), b = std::find(order.begin(), order.end(), seen[i]);
        EXPECT_LT(a, b) << seen[i - 1] << " then " << seen[i];
    }
    auto done = transcodingStatus(other);
    EXPECT_EQ(done["transcoded_available"], true);
    EXPECT_EQ(done["transcoded_path"], "stream.mp4");

    const fs::path got = q_.dir() / "got.mp4";
    auto r = run_command(curl + "-s -f -D - -o '" + got.string() + "' " + url("/api/stream/" + other));
    EXPECT_NE(r.first.find("Content-Type: video/mp4"), std::string::npos) << r.first;
    EXPECT_NE(r.first.find("talk_transcoded.mp4"), std::string::npos) << r.first;
    EXPECT_EQ(codecs(got.string()), (std::vector<std::string>{"h264", "aac"}));
    const std::string bytes = slurp(got);
    EXPECT_LT(bytes.find("moov"), bytes.find("mdat")) << "the index is not at the front";
    EXPECT_TRUE(fs::is_empty(q_.dir() / "work/temp")) << "a rebuilt input was left behind";

    for (int i = 0; i < 200 && transcodingStatus(web)["status"] != "web_compatible"; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(transcodingStatus(web)["status"], "web_compatible");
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
    auto priv = run_command(curl + "-s -o /dev/null -w '%{http_code}' -X PUT -H 'Authorization: Bearer " +
                            std::string(kToken) + "' -H 'Content-Type: application/json' -d '{\"access_level\":\"private\"}' " +
                            url("/api/users/me/files/" + victim + "/access"));
    ASSERT_EQ(priv.first, "200");
    for (int i = 0; i < 600 && transcodingStatus(victim)["status"] != "completed"; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(transcodingStatus(victim)["status"], "completed") << q_.log();
    const std::string secret = slurp(work / victim / "stream.mp4");
    ASSERT_FALSE(secret.empty());

    const std::string attacker = "attacker-session-token";
    ASSERT_TRUE(AddSession(q_, attacker, std::string(64, 'e')));
    // Longer than the chunk size, so that it is stored in chunks and queued for transcoding.
    std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n";
    for (int i = 0; i < 100; ++i)
        playlist += "#EXTINF:10,\n../" + victim + "/stream.mp4\n#EXTINF:10,\nfile:" + (work / victim / "stream.mp4").string() + "\n";
    playlist += "#EXT-X-ENDLIST\n";
    std::ofstream(q_.dir() / "holiday.mp4", std::ios::binary) << playlist;
    auto up = run_command(curl + "-s -H 'Authorization: Bearer " + attacker + "' -F 'file=@" +
                          (q_.dir() / "holiday.mp4").string() + "' " + url("/api/upload"));
    auto v = json::parse(up.first);
    ASSERT_TRUE(v.ok() && v->contains("file_hash")) << up.first;
    const std::string hash = (*v)["file_hash"];
    std::string status;
    for (int i = 0; i < 600; ++i) {
        auto r = run_command(curl + "-s -H 'Authorization: Bearer " + attacker + "' " +
                             url("/api/users/me/files/" + hash + "/transcoding-status"));
        auto st = json::parse(r.first);
        status = st.ok() && st->contains("status") ? (*st)["status"].get<std::string>() : "";
        if (status == "failed" || status == "completed") break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(status, "failed");
    EXPECT_FALSE(fs::exists(work / hash)) << "a transcode of the playlist was made";
    // Anyone's stream of A's file is A's own bytes.
    EXPECT_EQ(run_command(curl + "-s " + url("/api/stream/" + hash)).first, playlist);
    // Nothing written anywhere holds V's bytes.
    for (const auto& e : fs::recursive_directory_iterator(q_.dir())) {
        if (!e.is_regular_file() || e.path() == work / victim / "stream.mp4") continue;
        EXPECT_EQ(slurp(e.path()).find(secret.substr(secret.size() / 2, 4096)), std::string::npos) << e.path();
    }
}

TEST_F(StreamingE2E, WithoutFfmpegTranscodingIsOffAndUploadsWork) {
    const char* path = std::getenv("PATH");
    const std::string saved = path ? path : "";
    fs::create_directories(q_.dir() / "nobin");
    ::setenv("PATH", (q_.dir() / "nobin").c_str(), 1);
    start(65536, "transcoding:\n  enabled: true\n  auto_transcode: true\n  work_dir: " + (q_.dir() / "work").string() +
                     "\n");
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_TRUE(q_.wait_for_log("Warning: Failed to initialize transcoder: ffmpeg not found in PATH")) << q_.log();
    EXPECT_TRUE(q_.wait_for_log("Transcoding will be disabled"));
    std::string data(200000, 'v');
    std::ofstream(q_.dir() / "movie.mkv", std::ios::binary) << data;
    const std::string hash = upload(q_.dir() / "movie.mkv");
    ASSERT_FALSE(hash.empty());
    auto v = transcodingStatus(hash);
    EXPECT_EQ(v["transcoding_enabled"], false);
    EXPECT_EQ(v["message"], "Transcoding is not enabled");
    EXPECT_EQ(run_command(curl + "-s -f " + url("/api/stream/" + hash) + " | wc -c").first, "200000\n");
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
    fs::permissions(bin / "ffmpeg", fs::perms(0755));
    fs::permissions(bin / "ffprobe", fs::perms(0755));
    const char* path = std::getenv("PATH");
    const std::string saved = path ? path : "";
    ::setenv("PATH", bin.c_str(), 1);
    start(65536, "transcoding:\n  enabled: true\n  auto_transcode: true\n  nice_level: 5\n  work_dir: " +
                     (q_.dir() / "work").string() + "\n");
    ::setenv("PATH", saved.c_str(), 1);
    std::ofstream(q_.dir() / "clip.mkv", std::ios::binary) << std::string(200000, 'm');
    ASSERT_FALSE(upload(q_.dir() / "clip.mkv").empty());
    for (int i = 0; i < 500 && !fs::exists(bin / "pid"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(bin / "pid")) << q_.log();
    EXPECT_EQ(slurp(bin / "nice"), "5\n");
    const pid_t ffmpeg = std::stoi(slurp(bin / "pid"));
    EXPECT_EQ(q_.stop(), 0);
    EXPECT_NE(::kill(ffmpeg, 0), 0) << "ffmpeg outlived the gateway";
}

}  // namespace
