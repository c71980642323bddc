// Running ffmpeg and ffprobe: programs found on the executable search path, started with an
// argument vector (no shell), standard input from /dev/null and no other descriptor of the
// gateway, waited on by the calling thread (a transcoding worker, never an I/O thread) and
// killed when the transcoder stops.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

#include "util/result.h"

namespace transcoding {

// The executable called name on PATH (a name with a "/" is taken as it is). Error
// "program \"<text>\" not found on the PATH".
util::Result<std::string> look_path(const std::string& name);

// Lowers the calling thread's scheduling priority to this nice value; programs it starts
// inherit it. Raising priority needs privileges: the error says why it was refused.
util::Status set_thread_nice(int nice);

// A run's error with its cause: "exit status 1: <ffmpeg's last line>".
std::string failure_text(const util::Error& e);

struct ProcessOutput {
    std::string out;       // standard output, when captured
    std::string err_tail;  // the last bytes of standard error
};

class ProcessSet {
public:
    ProcessSet();
    ~ProcessSet();
    ProcessSet(const ProcessSet&) = delete;
    ProcessSet& operator=(const ProcessSet&) = delete;

    struct Options {
        bool capture_out = false;
        std::size_t out_limit = 8 << 20;  // more standard output than this fails the run
        std::size_t err_tail = 2048;
        std::chrono::seconds deadline{0};  // 0: none
        int input_fd = -1;                 // >= 0: given to the program as its descriptor 3
        std::string cwd{};                 // the program's working folder; "": the gateway's
    };
    // Runs argv (argv[0] a path) to its end. Errors: "failed to start: <text>", "exit status <n>"
    // (the last line of standard error as its cause), "ended by signal: <text>", "output too large",
    // "timed out", "stopped".
    util::Result<ProcessOutput> run(const std::vector<std::string>& argv, const Options& opts);
    // Kills every running program; later runs fail with "stopped".
    void kill_all();
    // KillAll on every set of the process; at process stop.
    static void kill_everywhere();

private:
    std::mutex mu_;  // guards running_ and stopped_
    std::set<pid_t> running_;
    bool stopped_ = false;
};

}  // namespace transcoding
