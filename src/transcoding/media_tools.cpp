/*
 * Runs ffprobe and ffmpeg on an input they get as an open descriptor, not under its own path.
 * MediaInput owns that descriptor, JobFolder owns a temporary folder, and both clean up when
 * destroyed. probe_input has to come first, because the demuxer it finds is the one run_f_fmpeg
 * forces on ffmpeg.
 */
#include "transcoding/media_tools.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace transcoding {
namespace fs = std::filesystem;

namespace {

// The input as the programs see it: their descriptor 3, through the file protocol.
constexpr const char* kInputURL = "file:/proc/self/fd/3";

// The start of both command lines. The whitelists must stand ahead of the input they limit, so
// callers append the rest.
std::vector<std::string> confined_input(const std::string& program) {
    return {program, "-hide_banner", "-protocol_whitelist", "file", "-format_whitelist", std::string(kInputFormats)};
}

}  // namespace

util::Result<MediaInput> MediaInput::open(const std::string& path, bool take) {
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link; O_CLOEXEC
    // closes this descriptor in any program started later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return util::Error(std::string("failed to open input: ") + std::strerror(errno));
    // Unlinked only after a successful open: the bytes stay readable through fd, and a failed open
    // leaves the name in place.
    if (take) ::unlink(path.c_str());
    return MediaInput(fd);
}

MediaInput& MediaInput::operator=(MediaInput&& o) noexcept {
    if (this != &o) {
        // The old descriptor would leak if not closed here, and o gives up its own so that only
        // one destructor closes it.
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

MediaInput::~MediaInput() {
    if (fd_ >= 0) ::close(fd_);
}

util::Result<JobFolder> JobFolder::make(const std::string& parent) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return util::Error("failed to create job folder: " + ec.message());
    std::string templ = (fs::path(parent) / "job-XXXXXX").string();
    // mkdtemp replaces the X's in place, so templ holds the real name afterwards.
    if (::mkdtemp(templ.data()) == nullptr)
        return util::Error(std::string("failed to create job folder: ") + std::strerror(errno));
    return JobFolder(std::move(templ));
}

JobFolder::~JobFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

util::Result<MediaProbe> probe_input(ProcessSet& programs, const MediaPrograms& tools, const MediaInput& input,
                                     const std::string& work) {
    if (tools.ffprobe.empty()) return util::Error("program \"ffprobe\" not found on the PATH");
    auto folder = JobFolder::make(work);
    if (!folder) return folder.error();
    std::vector<std::string> argv = confined_input(tools.ffprobe);
    argv.insert(argv.end(), {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", kInputURL});
    ProcessSet::Options opts;
    opts.capture_out = true;
    opts.deadline = kProbeDeadline;
    opts.input_fd = input.fd();
    // Anything ffprobe leaves in its working directory goes when this function returns.
    opts.cwd = folder->path();
    auto out = programs.run(argv, opts);
    if (!out) return out.error();
    return parse_probe(out->out);
}

util::Status run_f_fmpeg(ProcessSet& programs, const MediaPrograms& tools, const MediaInput& input,
                         const MediaProbe& probe, const std::vector<std::string>& output_args,
                         const std::string& folder, std::chrono::seconds deadline) {
    std::vector<std::string> argv = confined_input(tools.ffmpeg);
    // Options before -i apply to the input and those after it to the output, so this -f fixes the
    // demuxer and output_args must follow.
    argv.insert(argv.end(), {"-nostdin", "-v", "error", "-f", probe.demuxer, "-i", kInputURL});
    argv.insert(argv.end(), output_args.begin(), output_args.end());
    ProcessSet::Options opts;
    opts.deadline = deadline;
    opts.input_fd = input.fd();
    opts.cwd = folder;
    auto out = programs.run(argv, opts);
    if (!out) return out.error();
    return util::ok();
}

}  // namespace transcoding
