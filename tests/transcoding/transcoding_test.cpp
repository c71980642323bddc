// The transcoder and its manager with the real ffmpeg and ffprobe on short generated videos,
// and with a stand-in ffmpeg script where the test needs a program that runs until killed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fs_fixtures.h"
#include "storage/storage.h"
#include "storage/transcoding_index.h"
#include "streaming/hls_playlist.h"
#include "transcoding/hls_ffmpeg.h"
#include "transcoding/manager.h"
#include "transcoding/process.h"
#include "transcoding/transcoder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

const std::string kHash(64, 'a');

// Short videos made once with ffmpeg's test sources.
struct Videos {
    std::string dir;
    std::string web_mp4;    // H.264 and AAC in MP4
    std::string web_mkv;    // the same streams in Matroska
    std::string other_mkv;  // MPEG-4 Visual and MP2 audio in Matroska
};

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Runs the setup once per process and remembers the outcome, a null pointer included: after one
// failure every caller gets null and skips, with no new try.
const Videos* videos() {
    static const Videos* v = []() -> const Videos* {
        if (!transcoding::look_path("ffmpeg") || !transcoding::look_path("ffprobe")) return nullptr;
        // Static as well, so the files outlive the test that happened to ask first.
        static TempDir dir;
        auto* out = new Videos{dir.path(), dir.sub("web.mp4"), dir.sub("web.mkv"), dir.sub("other.mkv")};
        const std::string src =
            "ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25:duration=3 -f lavfi -i "
            "sine=frequency=440:duration=3 -shortest -y ";
        // The order matters: the Matroska file is copied from the MP4 just made, so the two differ
        // in container only and not in streams.
        if (!run(src + "-c:v libx264 -preset ultrafast -c:a aac " + out->web_mp4) ||
            !run("ffmpeg -v error -i " + out->web_mp4 + " -c copy -y " + out->web_mkv) ||
            !run(src + "-c:v mpeg4 -c:a mp2 " + out->other_mkv))
            return nullptr;
        return out;
    }();
    return v;
}

// ffprobe's codec names of a file's streams, in order, and whether its index comes first.
struct Probe {
    std::vector<std::string> codecs;
    bool moov_first = false;
};
Probe probe(const std::string& path) {
    Probe p;
    transcoding::ProcessSet programs;
    transcoding::ProcessSet::Options opts;
    opts.capture_out = true;
    // Used without a check: the tests that call probe() skip first when ffprobe is missing.
    auto ffprobe = transcoding::look_path("ffprobe");
    auto r =
        programs.run({*ffprobe, "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", path}, opts);
    if (r) {
        std::istringstream lines(r->out);
        // Streams with side data get a trailing separator.
        for (std::string l; std::getline(lines, l);) {
            while (!l.empty() && l.back() == ',') l.pop_back();
            if (!l.empty()) p.codecs.push_back(l);
        }
    }
    // Top-level MP4 boxes: size (4 bytes, big-endian) and type.
    const std::string data = read_file(path);
    // Goes from box to box by the size in each header and ends when fewer than 8 bytes, a whole
    // header, are left.
    for (std::size_t at = 0; at + 8 <= data.size();) {
        // Through unsigned char first: a byte of 0x80 or more in a signed char would spread its
        // sign over the whole number.
        const auto byte = [&](std::size_t i) {
            return static_cast<uint64_t>(static_cast<unsigned char>(data[at + i]));
        };
        const uint64_t size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
        const std::string type = data.substr(at + 4, 4);
        if (type == "moov") p.moov_first = true;
        // Stopping at mdat is what gives moov_first its meaning: a moov after the media data is
        // never reached. A size below 8 cannot cover its own header, and 0 would keep the loop in
        // place forever.
        if (type == "mdat" || size < 8) break;
        at += size;
    }
    return p;
}

class TranscodingTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto b = storage::NewBackend(dir_.sub("meta.db"), dir_.sub("chunks"), dir_.sub("blobs"), 65536, cfg_);
        ASSERT_TRUE(b.ok()) << b.error().message();
        backend_ = *b;
        work_ = dir_.sub("work");
    }
    void TearDown() override {
        manager_.reset();
        if (path_) ::setenv("PATH", path_->c_str(), 1);
    }
    // A manager over a new transcoder on the work directory.
    transcoding::Manager& start(int64_t workers = 1, int nice = 0) {
        // The old manager goes before the new transcoder takes the same work directory. A second
        // start() in a test therefore acts as a restart over the same database, and references
        // from the first are dead: those tests go on with manager_.
        manager_.reset();
        auto t = transcoding::NewTranscoder(work_, workers, true, nice);
        EXPECT_TRUE(t.ok()) << t.error().message();
        manager_ = std::make_unique<transcoding::Manager>(std::move(*t), storage::new_transcoding_index(*backend_));
        EXPECT_TRUE(manager_->InitializeDatabase().ok());
        return *manager_;
    }
    // The upload pipeline's rebuilt input: a copy under work/temp.
    std::string input(const std::string& from, const std::string& name, const std::string& hash = kHash) {
        // A copy, because the manager removes the input it is given and the source videos are
        // shared between tests.
        fs::create_directories(work_ + "/temp");
        const std::string to = work_ + "/temp/" + hash + "_" + name;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        return to;
    }
    // Statuses seen until the status is final or the limit passes, each change once.
    std::vector<std::string> follow(const std::string& hash, std::chrono::seconds limit = 60s) {
        // Only consecutive repeats are dropped, and a status shorter than the 2 ms pause can be
        // missed, so callers may rely on the last entry but not on seeing each step. Statuses
        // other than completed and failed do not end the loop before the limit.
        std::vector<std::string> seen;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const std::string s = manager_->GetTranscodingStatus(hash);
            if (seen.empty() || seen.back() != s) seen.push_back(s);
            if (s == "completed" || s == "failed") break;
            EXPECT_EQ(manager_->GetTranscodedPath(hash), "") << "offered while " << s;
            std::this_thread::sleep_for(2ms);
        }
        return seen;
    }
    // A stand-in ffmpeg first on PATH: it records its nice value and process id beside
    // itself, then sleeps until killed. Its ffprobe finds MPEG-4 video in Matroska.
    std::string fake_ffmpeg() {
        const std::string bin = dir_.sub("fakebin");
        fs::create_directories(bin);
        // The nice value is moved into place so that a reader never sees it half written, and the
        // process id comes after it. exec keeps that id for sleep, so killing it ends the sleep
        // itself. Programs are named by full path because PATH holds only this folder.
        write_file(bin + "/ffmpeg",
                   "#!/bin/sh\n/usr/bin/nice > \"${0%/*}/nice.tmp\"\n/bin/mv \"${0%/*}/nice.tmp\" \"${0%/*}/nice\"\n"
                   "echo $$ > \"${0%/*}/pid\"\nexec /bin/sleep 30\n");
        // The same answer for whatever file it is asked about, so the input's content does not
        // matter; MPEG-4 in Matroska is a case that needs a job.
        write_file(bin + "/ffprobe",
                   "#!/bin/sh\necho '{\"format\": {\"format_name\": \"matroska,webm\"}, "
                   "\"streams\": [{\"codec_type\": \"video\", \"codec_name\": \"mpeg4\"}]}'\n");
        ::chmod((bin + "/ffmpeg").c_str(), 0755);
        ::chmod((bin + "/ffprobe").c_str(), 0755);
        // Saved before the change; TearDown takes a value here as the sign that PATH must be
        // restored.
        path_ = std::getenv("PATH");
        ::setenv("PATH", bin.c_str(), 1);
        return bin;
    }
    static bool wait_for(const std::string& path, std::chrono::seconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end && !fs::exists(path)) std::this_thread::sleep_for(5ms);
        return fs::exists(path);
    }

    // Declared first and so destroyed last, after the database and the manager that keep files in
    // it.
    TempDir dir_;
    config::Config cfg_;
    std::shared_ptr<storage::Backend> backend_;
    std::string work_;
    std::unique_ptr<transcoding::Manager> manager_;
    std::optional<std::string> path_;
};

TEST_F(TranscodingTest, ProbeDecidesByCodecsAndExtension) {
    const Videos* v = videos();
    if (!v) GTEST_SKIP() << "ffmpeg is not installed";
    write_file(dir_.sub("garbage.mkv"), std::string(5000, 'x'));
    fs::copy_file(v->web_mp4, dir_.sub("UPPER.MP4"));
    struct Case {
        std::string path;
        bool needed;
        bool error;
    };
    // Web codecs alone are not enough: the same streams need work in Matroska and none in MP4,
    // whatever the case of the extension. A file that cannot be probed gives an error and still
    // says needed, so callers must look at the error too.
    const Case cases[] = {
        {v->web_mp4, false, false},  {dir_.sub("UPPER.MP4"), false, false}, {v->web_mkv, true, false},
        {v->other_mkv, true, false}, {dir_.sub("garbage.mkv"), true, true}, {dir_.sub("missing.mp4"), true, true},
    };
    auto& m = start();
    for (const auto& c : cases) {
        auto [needed, error] = m.transcoder().NeedsTranscoding(c.path);
        EXPECT_EQ(needed, c.needed) << c.path;
        EXPECT_EQ(error.has_value(), c.error) << c.path;
    }
}

TEST_F(TranscodingTest, WebCompatibleMp4IsMarkedAndNeverTranscoded) {
    const Videos* v = videos();
    if (!v) GTEST_SKIP() << "ffmpeg is not installed";
    auto& m = start();
    const std::string in = input(v->web_mp4, "clip.mp4");
    m.QueueVideoForTranscoding(kHash, "clip.mp4", in, 1000);
    // Known as soon as the queue call returns, since the probe runs inside it and not on a worker.
    EXPECT_EQ(m.GetTranscodingStatus(kHash), "web_compatible");
    EXPECT_TRUE(m.HasTranscodedVersion(kHash));
    // The false says there is no job for this hash, as opposed to a job at 0 percent.
    EXPECT_EQ(m.GetJobProgress(kHash), std::pair(0.0, false));
    EXPECT_FALSE(fs::exists(in)) << "the rebuilt input is removed when no job takes it";
    // Counted as having a version, yet with no path: nothing was made, as the upload itself can be
    // played.
    EXPECT_EQ(m.GetTranscodedPath(kHash), "");

    // Queued again: skipped at once, its input removed too.
    const std::string again = input(v->web_mp4, "clip.mp4");
    m.QueueVideoForTranscoding(kHash, "clip.mp4", again, 1000);
    EXPECT_FALSE(fs::exists(again));
    EXPECT_EQ(m.GetJobProgress(kHash), std::pair(0.0, false));
}

TEST_F(TranscodingTest, OtherCodecsAreTranscodedAndAppearOnlyWhenDone) {
    const Videos* v = videos();
    if (!v) GTEST_SKIP() << "ffmpeg is not installed";
    auto& m = start();
    const std::string in = input(v->other_mkv, "talk.mkv");
    // The size is only what the caller says: 600000000 lies between the bounds of 524288000 and
    // 5368709120 and so gives priority 5, though the real file is a few seconds of video.
    m.QueueVideoForTranscoding(kHash, "talk.mkv", in, 600000000);
    const auto seen = follow(kHash);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "completed");
    for (const auto& s : seen) EXPECT_TRUE(s == "queued" || s == "processing" || s == "completed") << s;
    auto job = m.transcoder().get_job(kHash);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->Priority, 5);
    EXPECT_EQ(m.GetJobProgress(kHash), std::pair(100.0, true));

    const std::string out = m.GetTranscodedPath(kHash);
    EXPECT_EQ(out, fs::absolute(work_ + "/" + kHash + "/stream.mp4").string());
    const Probe p = probe(out);
    EXPECT_EQ(p.codecs, (std::vector<std::string>{"h264", "aac"}));
    EXPECT_TRUE(p.moov_first) << "the index is at the front";
    EXPECT_EQ(testsupport::list_dir(work_ + "/" + kHash), std::vector<std::string>{"stream.mp4"});
    EXPECT_FALSE(fs::exists(in));

    // Across a restart the table answers: the file is done and not queued again.
    start();
    // The new manager has run no job, so status and path can only come from the stored table and
    // the file on disk.
    EXPECT_EQ(manager_->GetTranscodingStatus(kHash), "completed");
    EXPECT_EQ(manager_->GetTranscodedPath(kHash), out);
    EXPECT_TRUE(manager_->HasTranscodedVersion(kHash));
}

TEST_F(TranscodingTest, UnreadableFileFailsWithTheReason) {
    if (!videos()) GTEST_SKIP() << "ffmpeg is not installed";
    auto& m = start();
    write_file(dir_.sub("broken.mkv"), std::string(20000, 'x'));
    const std::string in = input(dir_.sub("broken.mkv"), "broken.mkv");
    m.QueueVideoForTranscoding(kHash, "broken.mkv", in, 20000);
    EXPECT_EQ(m.GetTranscodingStatus(kHash), "failed");
    const std::string why = m.get_transcoding_error(kHash);
    EXPECT_TRUE(why.starts_with("failed to probe input: exit status ")) << why;
    EXPECT_GT(why.size(), std::string("failed to probe input: exit status 1").size()) << "ffprobe's own reason follows";
    EXPECT_EQ(m.GetJobProgress(kHash), std::pair(0.0, false)) << "no job was made";
    EXPECT_FALSE(fs::exists(in));
    EXPECT_FALSE(fs::exists(work_ + "/" + kHash));

    start();
    EXPECT_EQ(manager_->GetTranscodingStatus(kHash), "failed");
    EXPECT_EQ(manager_->get_transcoding_error(kHash), why);
    EXPECT_FALSE(manager_->HasTranscodedVersion(kHash));
}

// An upload whose bytes name other files (an HLS playlist, a concat list) must never make
// ffmpeg read them: here they name another user's finished transcode, by a path relative to
// where the rebuilt input lies and by its absolute path.
TEST_F(TranscodingTest, InputsNamingOtherFilesAreNeverFollowed) {
    const Videos* v = videos();
    if (!v) GTEST_SKIP() << "ffmpeg is not installed";
    const std::string victim(64, 'v');
    // The other user's file really exists and is a playable video, so following the reference
    // would succeed; a failure below cannot be due to a missing target.
    fs::create_directories(work_ + "/" + victim);
    const std::string secret = fs::absolute(work_ + "/" + victim + "/stream.mp4").string();
    fs::copy_file(v->web_mp4, secret);
    struct Case {
        std::string name;
        std::string bytes;
    };
    // The rebuilt inputs lie in work/temp, so ../ reaches the victim's folder. The .mp4 and .mkv
    // names check that the extension makes no difference to how the content is judged.
    const Case cases[] = {
        {"relative.mp4",
         "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n../" + victim + "/stream.mp4\n#EXT-X-ENDLIST\n"},
        {"absolute.mkv", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nfile:" + secret + "\n#EXT-X-ENDLIST\n"},
        {"concat.mp4", "ffconcat version 1.0\nfile '" + secret + "'\n"},
    };
    auto& m = start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first letters r, a and c give each case a hash of its own, so none is answered from
        // an earlier one's status.
        const std::string hash(64, c.name[0]);
        write_file(dir_.sub(c.name), c.bytes);
        m.QueueVideoForTranscoding(hash, c.name, input(dir_.sub(c.name), c.name, hash), 100);
        EXPECT_EQ(m.GetTranscodingStatus(hash), "failed");
        EXPECT_TRUE(m.get_transcoding_error(hash).starts_with("failed to probe input: "))
            << m.get_transcoding_error(hash);
        EXPECT_FALSE(fs::exists(work_ + "/" + hash));
    }
    // Told the bytes are an MP4, ffmpeg still reads them as one and fails.
    write_file(dir_.sub("forged.mp4"), cases[0].bytes);
    // Skips the probe, which refused these bytes above, to test the next step alone: the
    // hand-written probe result claims MP4 with H.264 while the file holds the playlist.
    auto in = transcoding::MediaInput::open(dir_.sub("forged.mp4"), false);
    ASSERT_TRUE(in.ok());
    const std::string out = work_ + "/" + std::string(64, 'f') + "/stream.mp4";
    EXPECT_FALSE(m.transcoder()
                     .CreateStreamingVersion(*in, {.demuxer = "mov", .video = "h264", .audio = "", .duration = 0}, out)
                     .ok());
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(testsupport::list_dir(work_ + "/jobs").empty()) << "job folders go with their jobs";
}

TEST_F(TranscodingTest, StartFailsUnfinishedJobsAndClearsWhatTheyLeft) {
    // Written through the index before a manager exists, to leave the table and folders as a
    // process killed midway would: one job queued with a half-written output, one completed.
    auto index = storage::new_transcoding_index(*backend_);
    ASSERT_TRUE(index->init().ok());
    const std::string queued(64, 'b'), done(64, 'c');
    ASSERT_TRUE(index->set_status(queued, "queued").ok());
    ASSERT_TRUE(index->set_status(done, "completed").ok());
    fs::create_directories(work_ + "/temp");
    fs::create_directories(work_ + "/" + queued);
    fs::create_directories(work_ + "/" + done);
    write_file(work_ + "/temp/" + queued + "_a.mkv", "input");
    write_file(work_ + "/" + queued + "/stream.partial.mp4", "half");
    write_file(work_ + "/" + done + "/stream.mp4", "whole");
    // A stand-in ffmpeg: this test only needs one to be found.
    fake_ffmpeg();

    auto& m = start();
    EXPECT_EQ(m.GetTranscodingStatus(queued), "failed");
    EXPECT_EQ(m.get_transcoding_error(queued), "transcoding was interrupted by a restart");
    EXPECT_FALSE(fs::exists(work_ + "/temp/" + queued + "_a.mkv"));
    EXPECT_FALSE(fs::exists(work_ + "/" + queued + "/stream.partial.mp4"));
    EXPECT_EQ(m.GetTranscodedPath(queued), "");
    EXPECT_EQ(read_file(m.GetTranscodedPath(done)), "whole");
}

TEST_F(TranscodingTest, FfmpegRunsNicedAndIsKilledAtStop) {
    const std::string bin = fake_ffmpeg();
    auto& m = start(-3, 7);  // a negative worker count still gets one worker
    const std::string in = input(dir_.sub("meta.db"), "clip.mkv");
    m.QueueVideoForTranscoding(kHash, "clip.mkv", in, 100);
    ASSERT_TRUE(wait_for(bin + "/pid")) << "no worker ran the job";
    ASSERT_TRUE(wait_for(bin + "/nice"));
    // nice without arguments prints the value it runs at, which the script inherited from whoever
    // started it.
    EXPECT_EQ(read_file(bin + "/nice"), "7\n");
    EXPECT_EQ(m.GetTranscodingStatus(kHash), "processing");
    const pid_t pid = std::stoi(read_file(bin + "/pid"));

    const auto before = std::chrono::steady_clock::now();
    m.transcoder().Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    // Signal 0 sends nothing and only asks whether the process exists. An ended child that nobody
    // waited for still exists, so this also checks that the stop collected it.
    EXPECT_NE(::kill(pid, 0), 0) << "ffmpeg outlived the stop";
    EXPECT_EQ(m.GetTranscodingStatus(kHash), "failed");
    EXPECT_FALSE(fs::exists(in));
    EXPECT_FALSE(fs::exists(work_ + "/" + kHash + "/stream.mp4"));
}

TEST_F(TranscodingTest, FullQueueHoldsTheSubmitterUntilStop) {
    fake_ffmpeg();
    auto& t = start().transcoder();
    auto job = [this](int i) {
        transcoding::Job j;
        j.ID = "transcode_" + std::to_string(i);
        j.InputPath = dir_.sub("meta.db");
        j.OutputDir = work_ + "/" + std::to_string(i);
        return j;
    };
    ASSERT_TRUE(t.SubmitJob(job(0)));
    // Job 0 must have left the queue first; otherwise it would take one of the 100 places and the
    // loop below would block on its last job.
    ASSERT_TRUE(wait_for(dir_.sub("fakebin/pid")));  // the one worker is busy
    for (int i = 1; i <= 100; ++i) ASSERT_TRUE(t.SubmitJob(job(i)));
    // Answered at once although the queue is full: the check for a repeated ID comes before the
    // wait for room.
    EXPECT_FALSE(t.SubmitJob(job(1))) << "a job of that ID is already waiting";
    std::atomic<int> result{-1};
    std::thread extra([&] { result = t.SubmitJob(job(101)) ? 1 : 0; });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(result, -1) << "the 101st waiting job was taken";
    // Stop has to wake the blocked submitter with a refusal, or the join would never return.
    t.Stop();
    extra.join();
    EXPECT_EQ(result, 0);
}

TEST_F(TranscodingTest, MissingFfmpegTurnsTranscodingOff) {
    path_ = std::getenv("PATH");
    ::setenv("PATH", dir_.sub("empty").c_str(), 1);
    auto t = transcoding::NewTranscoder(work_, 2, true, 0);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "ffmpeg not found in PATH: program \"ffmpeg\" not found on the PATH");
    config::TranscodingConfig cfg;
    cfg.enabled = true;
    cfg.work_dir = work_;
    // Turned on in the settings, yet null: callers must treat a null manager as transcoding being
    // off.
    EXPECT_EQ(transcoding::new_manager(cfg, *backend_), nullptr);
}

TEST(ProcessSet, ExitStatusesOutputAndDeadlines) {
    struct Case {
        std::vector<std::string> argv;
        transcoding::ProcessSet::Options opts;
        std::string error;  // "" for success
        std::string cause;
    };
    using Options = transcoding::ProcessSet::Options;
    // The message says how the run ended and the cause holds the last line of stderr, so "first"
    // is dropped. A program that cannot be started is told apart from one that exits with an
    // error. The output case writes 100000 bytes against a limit of 1000 and fails instead of
    // being cut short.
    const Case cases[] = {
        {{"/bin/sh", "-c", "echo out; exit 0"}, Options{.capture_out = true}, "", ""},
        {{"/bin/sh", "-c", "exit 3"}, Options{}, "exit status 3", ""},
        {{"/bin/sh", "-c", "echo first >&2; echo 'last words' >&2; exit 1"}, Options{}, "exit status 1", "last words"},
        {{"/bin/sh", "-c", "kill -9 $$"}, Options{}, "ended by signal: Killed", ""},
        {{"/bin/sh", "-c", "head -c 100000 /dev/zero"},
         Options{.capture_out = true, .out_limit = 1000},
         "output too large",
         ""},
        {{"/bin/sleep", "10"}, Options{.deadline = std::chrono::seconds(1)}, "timed out", ""},
        {{"/nonexistent/program"}, Options{}, "failed to start: No such file or directory", ""},
    };
    transcoding::ProcessSet programs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.back());
        auto r = programs.run(c.argv, c.opts);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(r->out, "out\n");
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(r.error().cause() ? r.error().cause()->message() : "", c.cause);
    }
}

TEST(JobPriority, BySize) {
    // The bounds are 500 MiB (500 x 1048576) and 5 GiB, and both belong to the middle class: one
    // byte less than the first gives 8, one byte more than the second gives 2.
    EXPECT_EQ(transcoding::job_priority(524287999), 8);
    EXPECT_EQ(transcoding::job_priority(524288000), 5);
    EXPECT_EQ(transcoding::job_priority(5368709120), 5);
    EXPECT_EQ(transcoding::job_priority(5368709121), 2);
}

}  // namespace

namespace {

TEST(ParseProbe, ContainersCodecsAndRefusals) {
    struct Case {
        const char* name;
        std::string json;
        std::string demuxer, video, audio;  // "" demuxer: refused with error
        std::string error = "";
    };
    const auto probe = [](const std::string& format, const std::string& streams) {
        return "{\"format\": {\"format_name\": \"" + format + "\", \"duration\": \"24.5\"}, \"streams\": [" + streams +
               "]}";
    };
    const std::string h264 = R"({"codec_type": "video", "codec_name": "h264"})";
    const std::string aac = R"({"codec_type": "audio", "codec_name": "aac"})";
    // format_name is a comma-separated list and the names are compared whole: movie contains mov
    // and is still refused. The video is the first stream that is not an attached picture, so the
    // mjpeg cover gives way to h264. With a number for the name the parser reads no name at all,
    // which is why that message ends after the colon and space.
    const Case cases[] = {
        {"mp4", probe("mov,mp4,m4a,3gp,3g2,mj2", h264 + "," + aac), "mov", "h264", "aac"},
        {"webm",
         probe("matroska,webm",
               R"({"codec_type": "audio", "codec_name": "opus"},{"codec_type": "video", "codec_name": "vp9"})"),
         "matroska", "vp9", "opus"},
        {"ts", probe("mpegts", h264), "mpegts", "h264", ""},
        {"cover picture first",
         probe("mov,mp4,m4a,3gp,3g2,mj2",
               R"({"codec_type": "video", "codec_name": "mjpeg", "disposition": {"attached_pic": 1}},)" + h264),
         "mov", "h264", ""},
        {"an HLS playlist", probe("hls", h264), "", "", "", "unsupported container: hls"},
        {"a concat list", probe("concat", h264), "", "", "", "unsupported container: concat"},
        {"an image sequence", probe("image2", h264), "", "", "", "unsupported container: image2"},
        {"a name that only contains an allowed one", probe("movie", h264), "", "", "", "unsupported container: movie"},
        {"audio alone", probe("mov,mp4,m4a,3gp,3g2,mj2", aac), "", "", "", "no video stream"},
        {"not JSON", "[FORMAT]", "", "", "", "invalid probe output"},
        {"no format", R"({"streams": []})", "", "", "", "invalid probe output"},
        {"wrong types", R"({"format": {"format_name": 7}, "streams": {"a": 1}})", "", "", "",
         "unsupported container: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = transcoding::parse_probe(c.json);
        if (c.demuxer.empty()) {
            ASSERT_FALSE(p.ok());
            EXPECT_EQ(p.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(p.ok()) << p.error().message();
        EXPECT_EQ(p->demuxer, c.demuxer);
        EXPECT_EQ(p->video, c.video);
        EXPECT_EQ(p->audio, c.audio);
        EXPECT_DOUBLE_EQ(p->duration, 24.5);
    }
}

TEST(ParseProbe, WhatHLSCarriesUnchanged) {
    struct Case {
        const char *video, *audio;
        bool safe;
    };
    // Both streams have to qualify: vp9 fails despite aac, and h264 fails because of opus. An
    // empty audio name means no audio stream and is no obstacle.
    const Case cases[] = {{"h264", "aac", true}, {"hevc", "ac3", true},   {"h264", "mp3", true},  {"h264", "", true},
                          {"vp9", "aac", false}, {"h264", "opus", false}, {"mpeg4", "mp2", false}};
    for (const auto& c : cases) {
        transcoding::MediaProbe p{.demuxer = "mov", .video = c.video, .audio = c.audio, .duration = 1};
        EXPECT_EQ(transcoding::hls_safe(p), c.safe) << c.video << " " << c.audio;
    }
}

}  // namespace

namespace {

// The ffmpeg segmenter on real videos: HLS-safe streams are copied (HEVC tagged for players),
// others are encoded when transcoding is on and refused when it is off.
TEST(FFmpegSegmenter, RemuxesEncodesOrRefuses) {
    if (!transcoding::look_path("ffmpeg") || !transcoding::look_path("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir;
    // -g 50 at 25 frames a second sets a key frame at least every 2 seconds. Copied video can be
    // cut only at key frames, so without it 8 seconds might not give two segments.
    const std::string src =
        "ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=25:duration=8 -f lavfi -i "
        "sine=frequency=440:duration=8 -shortest -g 50 -y ";
    struct Case {
        std::string name, codecs;
        bool transcode;
        std::vector<std::string> want;  // codecs of the init section; empty: refused
    };
    // The two MPEG-4 files hold the same streams and differ in the transcode flag: true gives h264
    // and aac, false a refusal.
    const Case cases[] = {
        {"hevc.mp4", "-c:v libx265 -x265-params log-level=none -c:a ac3", false, {"hevc", "ac3"}},
        {"mp3.mkv", "-c:v libx264 -preset ultrafast -c:a libmp3lame", false, {"h264", "mp3"}},
        {"old.mkv", "-c:v mpeg4 -c:a mp2", true, {"h264", "aac"}},
        {"old.avi", "-c:v mpeg4 -c:a mp2", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(run(src + c.codecs + " " + dir.sub(c.name)));
        auto seg = transcoding::new_f_fmpeg_segmenter(c.transcode);
        ASSERT_TRUE(seg.ok()) << seg.error().message();
        const std::string out = dir.sub(c.name + ".hls");
        fs::create_directories(out);
        // Placed in the output folder, as a copy, since the segmenter deletes it, also when it
        // refuses the video.
        const std::string input = out + "/input";
        fs::copy_file(dir.sub(c.name), input);
        auto st = (*seg)->segment(input, out);
        EXPECT_FALSE(fs::exists(input)) << "the input outlived its job";
        if (c.want.empty()) {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error().code(), util::Errc::invalid);
            EXPECT_EQ(st.error().message(),
                      "video mpeg4 with audio mp2 needs transcoding for HLS, and transcoding is off");
            continue;
        }
        ASSERT_TRUE(st.ok()) << st.error().message();
        // The served text names files under segment/: read back with the names alone.
        std::string text = read_file(out + "/playlist.m3u8");
        // Removes the 8 characters of segment/ wherever they occur, so the names can be compared
        // with the files in the folder.
        for (std::size_t at; (at = text.find("segment/")) != std::string::npos;) text.erase(at, 8);
        auto playlist = streaming::parse_media_playlist(text);
        ASSERT_TRUE(playlist.ok()) << playlist.error().message() << "\n" << text;
        EXPECT_NEAR(playlist->TotalDuration(), 8.0, 0.5);
        EXPECT_GE(playlist->segments.size(), 2u);
        EXPECT_LE(playlist->TargetDuration(), 7);
        EXPECT_EQ(probe(out + "/init.mp4").codecs, c.want);
        // The expected list comes from the playlist itself, so both a missing segment and a
        // leftover file break the comparison. Sorting makes it match the order of list_dir.
        std::vector<std::string> files = {"init.mp4", "playlist.m3u8"};
        for (const auto& s : playlist->segments) files.push_back(s.name);
        std::sort(files.begin(), files.end());
        EXPECT_EQ(testsupport::list_dir(out), files) << "only the rendition is left in the folder";
        // The sample entry's name is looked for in the raw bytes, because ffprobe reports hevc for
        // hvc1 and hev1 alike.
        if (c.want[0] == "hevc") {
            EXPECT_NE(read_file(out + "/init.mp4").find("hvc1"), std::string::npos) << "HEVC not tagged hvc1";
        }
    }
}

}  // namespace
