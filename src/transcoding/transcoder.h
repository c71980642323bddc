// Background transcoding of videos into one web-friendly MP4 (H.264, AAC, index at the front)
// by ffmpeg: a first-in first-out queue of at most 100 waiting jobs, a fixed number of niced
// worker threads, and a table of the jobs of this process. The output appears under its final
// name W/<hash>/stream.mp4 only after ffmpeg has succeeded; the input copies the upload
// pipeline rebuilds under W/temp/ lose their name when their job takes them, and their bytes
// when it ends. ffmpeg and ffprobe read nothing but that input (see media_tools.h), each run in
// its own folder under W/jobs/, within a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "transcoding/media_tools.h"
#include "transcoding/process.h"
#include "util/result.h"

namespace transcoding {

struct Quality {
    std::string Name;
    int Width = 0;
    int Height = 0;
    std::string Bitrate;
    std::string Preset;
};
// 1080p, 720p and 480p; carried by every job, the single encoding does not use them.
const std::vector<Quality>& DefaultQualities();

using Clock = std::chrono::system_clock;

struct Job {
    std::string ID;  // "transcode_<hash>"
    std::string InputPath;
    std::string OutputDir;
    std::string FileHash;
    std::vector<Quality> Qualities;
    int Priority = 5;
    std::string Status;  // queued, processing, completed, failed
    double Progress = 0;
    std::string Error;
    Clock::time_point StartTime;
    Clock::time_point CompletedAt;
    std::function<void(const util::Status&)> Callback;  // called once when the job ends
    // The input taken from InputPath and what ffprobe found in it; without them the job
    // opens InputPath itself.
    std::shared_ptr<const MediaInput> input;
    MediaProbe probe;
};

// 8 below 500 MiB, 2 above 5 GiB, else 5.
int job_priority(int64_t size);

class Transcoder {
public:
    static constexpr std::size_t kQueueCapacity = 100;
    // Finished jobs kept in the table; older ones are answered from the status table.
    static constexpr std::size_t kFinishedJobsKept = 1000;
    // No encoding runs longer; past it ffmpeg is killed and the job fails "timed out".
    static constexpr std::chrono::seconds kJobDeadline{4 * 3600};

    ~Transcoder();
    Transcoder(const Transcoder&) = delete;
    Transcoder& operator=(const Transcoder&) = delete;

    // Queues the job as "queued"; waits while kQueueCapacity jobs are waiting. False, with the
    // job dropped, once the transcoder stops or when a job of that ID is queued or running.
    bool SubmitJob(Job job);
    // ffprobe on the input alone (see ProbeInput).
    util::Result<MediaProbe> probe(const MediaInput& input);
    // No transcoding for an ".mp4" (by the input's name) with H.264 video and AAC audio.
    static bool web_compatible(const MediaProbe& probe, const std::string& input_name);
    // ffprobe's verdict by WebCompatible. (true, error) when ffprobe cannot be run, fails or
    // refuses the input.
    std::pair<bool, std::optional<util::Error>> NeedsTranscoding(const std::string& input);
    // ffmpeg from input to output, written in a job folder and renamed into place. Error
    // "failed to create output directory: <cause>", "transcoding failed: <cause>".
    util::Status CreateStreamingVersion(const std::string& input, const std::string& output);
    util::Status CreateStreamingVersion(const MediaInput& input, const MediaProbe& probe, const std::string& output);
    // W/<hash>/stream.mp4 when it exists, else "".
    std::string GetTranscodedPath(const std::string& file_hash) const;
    // The job of this hash in the table (without its callback).
    std::optional<Job> get_job(const std::string& file_hash) const;
    // True for a path inside W/temp/, the inputs the transcoder owns and removes.
    bool owns_input(const std::string& path) const;
    // Kills running programs, drops waiting jobs and joins the workers.
    void Stop();

    const std::string& work_dir() const { return work_dir_; }

private:
    friend util::Result<std::unique_ptr<Transcoder>> NewTranscoder(const std::string&, int64_t, bool, int);
    Transcoder(std::string work_dir, std::string ffmpeg, std::string ffprobe, int nice)
        : work_dir_(std::move(work_dir)), tools_{std::move(ffmpeg), std::move(ffprobe)}, nice_(nice) {}
    void worker_loop();
    void processJob(Job job);
    void store(const Job& job);  // under mu_

    std::string jobs_dir() const;

    const std::string work_dir_;  // absolute
    const MediaPrograms tools_;
    const int nice_;
    ProcessSet programs_;

    // Guards queue_, jobs_ and stopped_; never held across a program run or a callback.
    mutable std::mutex mu_;
    std::condition_variable queued_;  // a job was queued, or stop
    std::condition_variable taken_;   // a worker took a job, or stop
    std::deque<Job> queue_;
    std::map<std::string, Job> jobs_;  // by ID; callbacks are not kept here
    bool stopped_ = false;
    std::vector<std::thread> workers_;
};

// Looks ffmpeg (and ffprobe) up on PATH, makes the work directory, clears what an earlier run
// left unfinished and starts the workers; a negative worker count is raised to 1 with a
// warning. Errors: "ffmpeg not found in PATH: <cause>", "failed to create work directory: <cause>".
util::Result<std::unique_ptr<Transcoder>> NewTranscoder(const std::string& workDir, int64_t concurrent, bool enabled,
                                                        int nice);

// Stops every transcoder of the process and kills every program started through a
// ProcessSet (HLS segmenting too); at process stop.
void stop_all();

}  // namespace transcoding
