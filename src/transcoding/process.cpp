/*
 * Starts a program with a fixed set of descriptors, drains its output through pipes and turns its
 * end into a result or an error. A run records the child's pid under the set's lock, reads the
 * pipes on the calling thread, kills the child if reading was cut short, and then reaps it.
 * Stopping a set raises a flag and signals the recorded pids under that same lock, so a start is
 * either refused or its pid is there to be signalled. A process-wide registry of sets lets one
 * call stop them all.
 */
#include "transcoding/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace transcoding {
namespace {

// Owns both ends. A closed end becomes -1, so closing early and again in the destructor is
// harmless.
class Pipe {
public:
    Pipe() {
        // Close-on-exec keeps these ends out of programs that other threads start meanwhile; the
        // dup2 file actions give the child copies without that flag.
        if (::pipe2(fd_, O_CLOEXEC) != 0) fd_[0] = fd_[1] = -1;
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    bool ok() const { return fd_[0] >= 0; }
    int read() const { return fd_[0]; }
    int write() const { return fd_[1]; }
    void close_read() {
        if (fd_[0] >= 0) ::close(fd_[0]);
        fd_[0] = -1;
    }
    void close_write() {
        if (fd_[1] >= 0) ::close(fd_[1]);
        fd_[1] = -1;
    }

private:
    int fd_[2];
};

std::string wait_text(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("ended by signal: ") + ::strsignal(WTERMSIG(status));
    return "unknown wait status " + std::to_string(status);
}

// Reads the program's standard output (when captured) and the tail of its standard error until
// both close. The failure that cut it short ("timed out", "output too large", the system's
// error text), or "".
std::string collect_output(Pipe& out, Pipe& err, const ProcessSet::Options& opts, ProcessOutput& result) {
    std::string failure;
    // The steady clock keeps the deadline unaffected when the system time is changed.
    const auto end = std::chrono::steady_clock::now() + opts.deadline;
    bool out_open = opts.capture_out, err_open = true;
    // An uncaptured program writes to /dev/null, so only standard error is awaited.
    if (!opts.capture_out) out.close_read();
    char buf[16384];
    while (out_open || err_open) {
        pollfd fds[2];
        nfds_t n = 0;
        if (out_open) fds[n++] = {out.read(), POLLIN, 0};
        if (err_open) fds[n++] = {err.read(), POLLIN, 0};
        int timeout = -1;
        if (opts.deadline.count() > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            // The remainder is cut to whole milliseconds, so less than one counts as none left.
            if (left.count() <= 0) {
                failure = "timed out";
                break;
            }
            // Each wait is capped at one second, which also fits an int. With 2500 ms left and a
            // silent program the waits are 1000, 1000 and 500.
            timeout = static_cast<int>(std::min<int64_t>(left.count(), 1000));
        }
        int ready = ::poll(fds, n, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            failure = std::strerror(errno);
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            // A hang-up without data also sets revents; the read then returns 0 and closes that
            // stream below.
            if (fds[i].revents == 0) continue;
            const bool is_out = out_open && fds[i].fd == out.read();
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                if (is_out)
                    out_open = false;
                else
                    err_open = false;
                continue;
            }
            const auto chunk = static_cast<std::size_t>(got);
            if (is_out) {
                // Tested before appending, so the kept output never passes the limit. With a limit
                // of 100 and 90 bytes held, 10 more fit and 11 fail the run.
                if (result.out.size() + chunk > opts.out_limit) {
                    failure = "output too large";
                    out_open = err_open = false;
                    break;
                }
                result.out.append(buf, chunk);
            } else {
                result.err_tail.append(buf, chunk);
                // Drops the oldest bytes: with a limit of 2048, 2000 held and 100 new make 2100,
                // so the first 52 go.
                if (result.err_tail.size() > opts.err_tail)
                    result.err_tail.erase(0, result.err_tail.size() - opts.err_tail);
            }
        }
    }
    return failure;
}

}  // namespace

util::Result<std::string> look_path(const std::string& name) {
    auto executable = [](const std::string& p) {
        struct stat st {};
        // The regular-file test is needed because a directory can pass the X_OK check too.
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) {
        if (executable(name)) return name;
    } else if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (true) {
            const auto colon = rest.find(':');
            std::string dir(rest.substr(0, colon));
            // An empty entry means the current folder, so "/bin::/usr/bin" is searched as "/bin",
            // "." and "/usr/bin".
            if (dir.empty()) dir = ".";
            const std::string candidate = dir + "/" + name;
            if (executable(candidate)) return candidate;
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return util::Error("program \"" + name + "\" not found on the PATH");
}

// Walks the chain of causes and skips a message the text already contains, so a wrapper that
// quotes its cause does not repeat it.
std::string failure_text(const util::Error& e) {
    std::string text = e.message();
    for (const util::Error* c = e.cause(); c != nullptr; c = c->cause())
        if (text.find(c->message()) == std::string::npos) text += ": " + c->message();
    return text;
}

util::Status set_thread_nice(int nice) {
    // On Linux, PRIO_PROCESS with a thread id affects that thread alone, so other threads keep
    // their priority.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    if (::setpriority(PRIO_PROCESS, tid, nice) != 0) return util::Error(std::strerror(errno));
    return util::ok();
}

util::Result<ProcessOutput> ProcessSet::run(const std::vector<std::string>& argv, const Options& opts) {
    if (argv.empty()) return util::Error("failed to start: no program");
    Pipe out, err;
    if (!out.ok() || !err.ok()) return util::Error(std::string("failed to start: ") + std::strerror(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (opts.capture_out)
        posix_spawn_file_actions_adddup2(&actions, out.write(), 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err.write(), 2);
    // Descriptor 3 comes from a duplicate, so that an input already on 3 keeps being
    // inherited; everything above it is closed in the program.
    int input = -1;
    if (opts.input_fd >= 0) {
        // Asking for 10 or higher keeps the duplicate clear of descriptors 0 to 3, which the file
        // actions overwrite.
        input = ::fcntl(opts.input_fd, F_DUPFD_CLOEXEC, 10);
        if (input < 0) {
            posix_spawn_file_actions_destroy(&actions);
            return util::Error(std::string("failed to start: ") + std::strerror(errno));
        }
        posix_spawn_file_actions_adddup2(&actions, input, 3);
    }
    // Must follow the dup2 calls, because it closes the descriptors they copy from.
    posix_spawn_file_actions_addclosefrom_np(&actions, opts.input_fd >= 0 ? 4 : 3);
    if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, opts.cwd.c_str());
    std::vector<char*> args;
    // The pointers borrow from argv, which outlives the spawn call; the list must end with a null
    // pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    int rc;
    {
        std::lock_guard l(mu_);
        if (stopped_) {
            posix_spawn_file_actions_destroy(&actions);
            if (input >= 0) ::close(input);
            return util::Error("stopped");
        }
        // Started under the lock, so that KillAll sees every program that runs.
        rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
        if (rc == 0) running_.insert(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (input >= 0) ::close(input);
    // posix_spawn returns its error number, so rc is used here instead of errno.
    if (rc != 0) return util::Error(std::string("failed to start: ") + std::strerror(rc));
    // While the parent holds a write end, the matching read never reaches end of file and
    // collecting would not finish.
    out.close_write();
    err.close_write();

    ProcessOutput result;
    const std::string failure = collect_output(out, err, opts, result);
    // The child has not been reaped yet, so its pid cannot have passed to another process.
    if (!failure.empty()) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    bool stopped;
    {
        std::lock_guard l(mu_);
        running_.erase(pid);
        stopped = stopped_;
    }
    // Comes before the status checks, since the kill above would otherwise be reported as a
    // signal.
    if (!failure.empty()) return util::Error(failure);
    // A program that exited by itself keeps its own result even when a stop came meanwhile.
    if (stopped && WIFSIGNALED(status)) return util::Error("stopped");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // The program's last word on standard error, kept as the cause.
        std::string_view tail = result.err_tail;
        while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r' || tail.back() == ' '))
            tail.remove_suffix(1);
        // Carriage returns count as line ends because progress output uses them: "frame 1\rno
        // space\n" gives "no space".
        const auto nl = tail.find_last_of("\r\n");
        if (nl != std::string_view::npos) tail.remove_prefix(nl + 1);
        if (tail.empty()) return util::Error(wait_text(status));
        return util::Error(wait_text(status), util::Error(std::string(tail)));
    }
    return result;
}

namespace {
std::mutex sets_mu;
std::set<ProcessSet*> sets;  // guarded by setsMu, which is taken before a set's own lock
}  // namespace

ProcessSet::ProcessSet() {
    std::lock_guard l(sets_mu);
    sets.insert(this);
}

// Taking the registry lock makes destruction wait while kill_everywhere is walking the sets.
ProcessSet::~ProcessSet() {
    std::lock_guard l(sets_mu);
    sets.erase(this);
}

void ProcessSet::kill_everywhere() {
    std::lock_guard l(sets_mu);
    for (auto* s : sets) s->kill_all();
}

// Only signals; each run still reaps its own child. The flag is not cleared again, so a stopped
// set stays stopped.
void ProcessSet::kill_all() {
    std::lock_guard l(mu_);
    stopped_ = true;
    for (pid_t pid : running_) ::kill(pid, SIGKILL);
}

}  // namespace transcoding
