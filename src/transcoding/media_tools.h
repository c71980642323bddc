// ffmpeg and ffprobe held to the one upload they are given. The upload reaches them as an
// open descriptor (read as /proc/self/fd/3), they run in a folder made for the job alone and
// inherit no other descriptor, the only protocol they may open is the file protocol and the
// only demuxers those of kInputFormats, and ffmpeg's input format is forced to what ffprobe
// found. A playlist or concat list posing as a video is refused, so no job reads another
// file, whoever owns it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "transcoding/media_probe.h"
#include "transcoding/process.h"
#include "util/result.h"

namespace transcoding {

// An upload opened for ffmpeg. Taken inputs lose their name at once: nothing else can find
// them, and their bytes are gone when the last job holding them ends, however it ends.
class MediaInput {
public:
    // Opens path; with take, also removes its name.
    static util::Result<MediaInput> open(const std::string& path, bool take);
    MediaInput(MediaInput&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    MediaInput& operator=(MediaInput&& o) noexcept;
    MediaInput(const MediaInput&) = delete;
    MediaInput& operator=(const MediaInput&) = delete;
    ~MediaInput();
    int fd() const { return fd_; }

private:
    explicit MediaInput(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// A folder made fresh under parent for one job, entered by the gateway alone (mode 0700),
// removed with everything in it when the object goes.
class JobFolder {
public:
    // parent is created when missing. Error "failed to create job folder: %s".
    static util::Result<JobFolder> make(const std::string& parent);
    JobFolder(JobFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    JobFolder& operator=(JobFolder&&) = delete;
    JobFolder(const JobFolder&) = delete;
    JobFolder& operator=(const JobFolder&) = delete;
    ~JobFolder();
    const std::string& path() const { return path_; }

private:
    explicit JobFolder(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

struct MediaPrograms {
    std::string ffmpeg;
    std::string ffprobe;  // "" when it is not installed
};

inline constexpr std::chrono::seconds kProbeDeadline{60};

// ffprobe on the input, run in a job folder under work. Errors: "program \"ffprobe\" not found ..." when
// it is not installed, the runner's ("exit status 1: ...", "timed out"), ParseProbe's.
util::Result<MediaProbe> probe_input(ProcessSet& programs, const MediaPrograms& tools, const MediaInput& input,
                                     const std::string& work);

// ffmpeg from the input, read with the probe's demuxer, to the outputs of output_args (names
// relative to folder, where it runs). Errors: the runner's.
util::Status run_f_fmpeg(ProcessSet& programs, const MediaPrograms& tools, const MediaInput& input,
                         const MediaProbe& probe, const std::vector<std::string>& output_args,
                         const std::string& folder, std::chrono::seconds deadline);

}  // namespace transcoding
