/*
 * Encodes queued videos into one MP4 on worker threads and keeps a table of job states. A
 * submitted job goes into both the queue and the table; a worker takes it, encodes it, stores the
 * end state and then runs the callback without holding the lock. Queue, table and stop flag share
 * one mutex. Encodings are written in a job folder and renamed into place only after ffmpeg has
 * succeeded and the bytes are synced. A process-wide registry lets one call stop the live
 * transcoders.
 */
#include "transcoding/transcoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "log/log.h"

namespace transcoding {
namespace fs = std::filesystem;

namespace {

// ffmpeg writes here, beside the final name; the .mp4 ending picks the container.
constexpr const char* kPartialName = "stream.partial.mp4";
constexpr const char* kOutputName = "stream.mp4";

std::mutex registry_mu;
std::set<Transcoder*> registry;  // live transcoders, for StopAll

// A name that passes holds no slash or dot, so as a path component it stays a single folder under
// the work directory.
bool is_hex64(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// The file's bytes on disk before it is renamed into place.
bool sync_file(const std::string& path) {
    // Read-only is enough, since fsync flushes the file's data whichever descriptor wrote it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// What an interrupted run left: rebuilt inputs, job folders and partial outputs.
void clear_unfinished(const fs::path& work) {
    std::error_code ec;
    // With an error code given, a missing folder yields an empty walk instead of an exception.
    for (const auto& e : fs::directory_iterator(work / "temp", ec)) fs::remove(e.path(), ec);
    fs::remove_all(work / "jobs", ec);
    for (const auto& e : fs::directory_iterator(work, ec)) {
        // Only the partial name is removed, so a finished stream.mp4 in the same folder survives a
        // restart.
        if (e.is_directory(ec) && is_hex64(e.path().filename().string())) fs::remove(e.path() / kPartialName, ec);
    }
}

}  // namespace

const std::vector<Quality>& DefaultQualities() {
    static const std::vector<Quality> kQ = {{"1080p", 1920, 1080, "5000k", "fast"},
                                            {"720p", 1280, 720, "2500k", "fast"},
                                            {"480p", 854, 480, "1000k", "fast"}};
    return kQ;
}

// The bounds are 500 * 1048576 and 5 * 1073741824 bytes. Both comparisons are strict, so a file of
// exactly 500 MiB or 5 GiB gets 5.
int job_priority(int64_t size) {
    if (size < 524288000) return 8;
    if (size > 5368709120) return 2;
    return 5;
}

util::Result<std::unique_ptr<Transcoder>> NewTranscoder(const std::string& workDir, int64_t concurrent, bool enabled,
                                                        int nice) {
    auto ffmpeg = look_path("ffmpeg");
    if (!ffmpeg) return util::wrap("ffmpeg not found in PATH", ffmpeg.error());
    // A missing ffprobe is tolerated: its path stays empty and the probes fail later, one by one.
    auto ffprobe = look_path("ffprobe");
    std::error_code ec;
    // Made absolute because ffmpeg runs in another folder and the paths must mean the same there.
    const fs::path work = fs::absolute(workDir, ec);
    if (!ec) fs::create_directories(work, ec);
    if (!ec) fs::permissions(work, fs::perms(0755), ec);
    if (ec) return util::wrap("failed to create work directory", util::Error(ec.message()));
    // Runs before the workers start, so it cannot remove the files of a job begun here.
    clear_unfinished(work);
    // Zero is kept as it is: no worker starts and SubmitJob then refuses every job.
    if (concurrent < 0) {
        logx::logf("Warning: transcoding concurrent_jobs {} is negative, using 1 worker", concurrent);
        concurrent = 1;
    }
    std::unique_ptr<Transcoder> t(
        new Transcoder(work.string(), std::move(*ffmpeg), ffprobe ? std::move(*ffprobe) : std::string(), nice));
    // Workers hold a plain pointer, valid because the object stays at its heap address and the
    // destructor joins them.
    if (enabled)
        for (int64_t i = 0; i < concurrent; ++i) t->workers_.emplace_back([p = t.get()] { p->worker_loop(); });
    std::lock_guard l(registry_mu);
    registry.insert(t.get());
    return t;
}

void stop_all() {
    std::vector<Transcoder*> all;
    {
        std::lock_guard l(registry_mu);
        all.assign(registry.begin(), registry.end());
    }
    for (auto* t : all) t->Stop();
    ProcessSet::kill_everywhere();
}

// Stopping first matters: destroying a thread that is still joinable ends the process.
Transcoder::~Transcoder() {
    Stop();
    std::lock_guard l(registry_mu);
    registry.erase(this);
}

void Transcoder::Stop() {
    std::deque<Job> dropped;
    {
        std::lock_guard l(mu_);
        stopped_ = true;
        // Swapped out under the lock so that the files can be removed after it is released.
        dropped.swap(queue_);
    }
    queued_.notify_all();
    taken_.notify_all();
    // Must precede the joins, or they would wait for running encodings, up to the four-hour
    // deadline.
    programs_.kill_all();
    std::error_code ec;
    for (const auto& j : dropped)
        if (owns_input(j.InputPath)) fs::remove(j.InputPath, ec);
    // A callback runs on a worker, so Stop may be called from one; joining itself would deadlock.
    for (auto& w : workers_)
        if (w.joinable() && w.get_id() != std::this_thread::get_id()) w.join();
}

void Transcoder::store(const Job& job) {
    Job copy = job;
    copy.Callback = nullptr;
    // Replaces the entry of the same ID, so storing a finished job also lets go of the input the
    // earlier copy shared.
    jobs_.insert_or_assign(copy.ID, std::move(copy));
    // The bound is 100 + 1000 = 1100 entries, so the 1101st triggers the removal of one.
    if (jobs_.size() <= kQueueCapacity + kFinishedJobsKept) return;
    // Over the bound: the oldest finished job goes; waiting and running ones always stay.
    auto oldest = jobs_.end();
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        const bool done = it->second.Status == "completed" || it->second.Status == "failed";
        if (done && (oldest == jobs_.end() || it->second.CompletedAt < oldest->second.CompletedAt)) oldest = it;
    }
    if (oldest != jobs_.end()) jobs_.erase(oldest);
}

bool Transcoder::SubmitJob(Job job) {
    std::unique_lock l(mu_);
    // Without workers nothing would ever take the job.
    if (workers_.empty()) return false;
    if (auto it = jobs_.find(job.ID);
        it != jobs_.end() && (it->second.Status == "queued" || it->second.Status == "processing"))
        return false;
    // Waiting releases mu_, which lets workers take jobs and make room.
    taken_.wait(l, [&] { return stopped_ || queue_.size() < kQueueCapacity; });
    if (stopped_) return false;
    job.Status = "queued";
    job.StartTime = Clock::now();
    // Stored before the lock is released, so a worker's "processing" cannot be overwritten by this
    // "queued".
    store(job);
    queue_.push_back(std::move(job));
    l.unlock();
    queued_.notify_one();
    return true;
}

void Transcoder::worker_loop() {
    if (nice_ != 0)
        if (auto st = set_thread_nice(nice_); !st)
            logx::logf("Warning: could not set transcoding nice level {}: {}", nice_, st.error().message());
    for (;;) {
        Job job;
        {
            std::unique_lock l(mu_);
            queued_.wait(l, [&] { return stopped_ || !queue_.empty(); });
            // Tested before the queue is touched, so no waiting job begins after a stop.
            if (stopped_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        taken_.notify_one();
        processJob(std::move(job));
    }
}

void Transcoder::processJob(Job job) {
    job.Status = "processing";
    {
        std::lock_guard l(mu_);
        store(job);
    }
    util::Status result;
    std::error_code ec;
    fs::create_directories(job.OutputDir, ec);
    if (!ec) fs::permissions(job.OutputDir, fs::perms(0755), ec);
    if (ec)
        result = util::wrap("failed to create output directory", util::Error(ec.message()));
    else if (job.input)
        result = CreateStreamingVersion(*job.input, job.probe, (fs::path(job.OutputDir) / kOutputName).string());
    else
        result = CreateStreamingVersion(job.InputPath, (fs::path(job.OutputDir) / kOutputName).string());

    // The input's bytes go with the job's last hold on them.
    job.input.reset();
    // Comes after the encoding because a job without an opened input reads this path by name.
    if (owns_input(job.InputPath)) fs::remove(job.InputPath, ec);
    job.CompletedAt = Clock::now();
    if (result) {
        job.Status = "completed";
        job.Progress = 100;
    } else {
        job.Status = "failed";
        job.Error = failure_text(result.error());
    }
    // Moved out so it can run after the final state is stored and the lock released; get_job
    // called from it sees the finished job.
    auto callback = std::move(job.Callback);
    {
        std::lock_guard l(mu_);
        store(job);
    }
    if (callback) callback(result ? util::ok() : util::Status(util::Error(job.Error)));
}

std::string Transcoder::jobs_dir() const { return (fs::path(work_dir_) / "jobs").string(); }

util::Result<MediaProbe> Transcoder::probe(const MediaInput& input) {
    return probe_input(programs_, tools_, input, jobs_dir());
}

bool Transcoder::web_compatible(const MediaProbe& probe, const std::string& input_name) {
    std::string lower = input_name;
    // Bytes go through unsigned char because tolower is undefined for negative values. Lowercasing
    // lets "Clip.MP4" match.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return probe.video == "h264" && probe.audio == "aac" && lower.ends_with(".mp4");
}

std::pair<bool, std::optional<util::Error>> Transcoder::NeedsTranscoding(const std::string& input) {
    // The file is only inspected here, so it keeps its name.
    auto in = MediaInput::open(input, false);
    if (!in) return {true, in.error()};
    auto probed = probe(*in);
    if (!probed) return {true, probed.error()};
    return {!web_compatible(*probed, input), std::nullopt};
}

// Probe and encoding share one open descriptor, so replacing the path in between cannot pair one
// file's probe with another's bytes.
util::Status Transcoder::CreateStreamingVersion(const std::string& input, const std::string& output) {
    auto in = MediaInput::open(input, false);
    if (!in) return util::wrap("transcoding failed", in.error());
    auto probed = probe(*in);
    if (!probed) return util::wrap("transcoding failed", probed.error());
    return CreateStreamingVersion(*in, *probed, output);
}

util::Status Transcoder::CreateStreamingVersion(const MediaInput& input, const MediaProbe& probe,
                                                const std::string& output) {
    const fs::path out(output);
    std::error_code ec;
    fs::create_directories(out.parent_path(), ec);
    if (ec) return util::wrap("failed to create output directory", util::Error(ec.message()));
    // Lives until return, so a failure at any later step also removes the partial output.
    auto folder = JobFolder::make(jobs_dir());
    if (!folder) return util::wrap("transcoding failed", folder.error());
    const std::string partial = (fs::path(folder->path()) / kPartialName).string();
    // ffmpeg gets the bare partial name because it runs inside the folder. Quality is held at CRF
    // 23 with the rate capped at 2 Mbit/s, and +faststart moves the index to the front for early
    // playback.
    auto run = run_f_fmpeg(programs_, tools_, input, probe,
                           {"-c:v", "libx264", "-c:a", "aac", "-preset", "fast", "-crf", "23", "-maxrate", "2M",
                            "-bufsize", "4M", "-movflags", "+faststart", "-y", kPartialName},
                           folder->path(), kJobDeadline);
    if (!run) return util::wrap("transcoding failed", run.error());
    // Synced before the rename, so that a crash cannot leave the final name on a file whose data
    // never reached the disk.
    if (!sync_file(partial)) return util::wrap("transcoding failed", util::Error("output could not be written"));
    fs::rename(partial, out, ec);
    if (ec) return util::wrap("transcoding failed", util::Error(ec.message()));
    return util::ok();
}

std::string Transcoder::GetTranscodedPath(const std::string& file_hash) const {
    // The check comes before the hash joins the path, so "../x" gives "".
    if (!is_hex64(file_hash)) return "";
    const fs::path p = fs::path(work_dir_) / file_hash / kOutputName;
    std::error_code ec;
    return fs::is_regular_file(p, ec) ? p.string() : "";
}

std::optional<Job> Transcoder::get_job(const std::string& file_hash) const {
    std::lock_guard l(mu_);
    auto it = jobs_.find("transcode_" + file_hash);
    if (it == jobs_.end()) return std::nullopt;
    // Returned by value, since the entry may be replaced or removed once the lock is released.
    return it->second;
}

// Only direct children of temp count, after "." and ".." are resolved by text: temp/a.mp4 is
// owned, temp/sub/a.mp4 and temp/../a.mp4 are not.
bool Transcoder::owns_input(const std::string& path) const {
    std::error_code ec;
    const fs::path p = fs::absolute(path, ec).lexically_normal();
    const fs::path temp = (fs::path(work_dir_) / "temp").lexically_normal();
    return !ec && p.parent_path() == temp;
}

}  // namespace transcoding
