/*
 * Counts requests, uploads and refusals in per-writer shards and renders them as Prometheus text.
 * A request passes through counting_middleware, which wraps the writer, times the handler and
 * calls count_route; that finds the calling thread's shard and adds to it with relaxed atomics.
 * When metrics_handler answers, render() sums the shards and reads the registered gauges, and
 * render_process() adds figures taken from the system. A label's position in kRoutes is its row in
 * the shard tables, so counting and rendering depend on that one order.
 */
#include "metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "util/runtime.h"

namespace metrics {
namespace {

// The label table: index = position. "other" is last.
constexpr std::string_view kRoutes[] = {
    "/",
    "/player.html",
    "/admin",
    "/static",
    "/announce",
    "/scrape",
    "/tracker",
    "/metrics",
    "/api/upload",
    "/api/download",
    "/api/torrent",
    "/api/info",
    "/api/files",
    "/api/webseed",
    "/api/auth",
    "/api/users",
    "/api/stats",
    "/api/health",
    "/api/branding",
    "/api/profile",
    "/api/announce",
    "/api/scrape",
    "/api/stream",
    "/api/admin",
    "/api/p2p",
    "/api/webtorrent",
    "/api/transcoding",
    "/api/other",
    "other",
};
// The shard tables take their size from this, so a new entry gets its row by itself. A new "/api/"
// entry is also found by route_label; a root route must be added to the comparisons there too. The
// last position has to stay "other", the fallback of route_index and count_route.
constexpr std::size_t kRouteCount = std::size(kRoutes);

// The status is itself the column, so valid codes run up to 599; column 0 collects the codes out
// of range.
constexpr int kStatuses = 600;
// One more than the bounds, for durations above the last: 11 bounds give 12 buckets.
constexpr std::size_t kBucketCount = Registry::kBuckets.size() + 1;

// The shard index of the calling thread: its loop's, or one of the others' in turn.
std::size_t writer_index(std::size_t loop_shards, std::size_t other_shards) {
    // Worked out on a thread's first count and kept for its life, so a loop thread must have its
    // loop index by then. With 64 loop shards and 8 others, loop 70 gets shard 6, and the tenth
    // other thread gets 64 + 9 % 8 = 65.
    thread_local std::size_t index = [&] {
        if (const int loop = util::io_loop_index(); loop >= 0) return static_cast<std::size_t>(loop) % loop_shards;
        static std::atomic<std::size_t> next_other{0};
        return loop_shards + next_other.fetch_add(1, std::memory_order_relaxed) % other_shards;
    }();
    return index;
}

// Forwards everything to the real writer and counts the body bytes given to it.
class CountingWriter final : public http::ResponseWriter {
public:
    // Holds only a reference: the real writer must outlive this wrapper.
    explicit CountingWriter(http::ResponseWriter& w) : w_(w) {}
    http::Headers& header() override { return w_.header(); }
    void write_header(int status) override { w_.write_header(status); }
    bool write(std::string_view data) override {
        // Added before the outcome is known, so the bytes of a write that returns false are
        // counted too.
        bytes += data.size();
        return w_.write(data);
    }
    http::Task<bool> flush() override { return w_.flush(); }
    http::Task<bool> send_file(int fd, int64_t offset, int64_t length) override {
        // A negative length must not reach the cast, which would turn -1 into a huge unsigned
        // count.
        if (length > 0) bytes += static_cast<uint64_t>(length);
        return w_.send_file(fd, offset, length);
    }
    int status() const override { return w_.status(); }
    bool header_written() const override { return w_.header_written(); }
    http::Task<util::Result<std::shared_ptr<http::WebSocket>>> upgrade_websocket(http::Request& req) override {
        return w_.upgrade_websocket(req);
    }

    uint64_t bytes = 0;

private:
    http::ResponseWriter& w_;
};

// The texts go out unescaped, so name and help must not contain a line feed.
void counter(std::string& out, const char* name, const char* help, uint64_t v) {
    out += fmt::format("# HELP {0} {1}\n# TYPE {0} counter\n{0} {2}\n", name, help, v);
}

}  // namespace

// Written by one loop (or a few other threads), so its increments stay on cache lines no other
// writer touches.
struct alignas(64) Registry::Shard {
    std::array<std::array<std::atomic<uint64_t>, kStatuses>, kRouteCount> requests{};  // [route][status]
    // [route][bucket], not cumulative (the last is +Inf); summed when rendered.
    std::array<std::array<std::atomic<uint64_t>, kBucketCount>, kRouteCount> durations{};
    // Kept in whole microseconds so that adding is one integer fetch_add; render() divides by 1e6.
    std::array<std::atomic<uint64_t>, kRouteCount> duration_micros{};  // [route]: sum of the durations
    std::atomic<uint64_t> bytes_sent{0};
    std::atomic<uint64_t> uploads{0};
    std::atomic<uint64_t> upload_bytes{0};
    std::atomic<uint64_t> rate_limited{0};
    std::atomic<uint64_t> admin_refused{0};
};

// For a root route the result is the caller's own view, valid only as long as the path's
// characters; the other results point to constants.
std::string_view route_label(std::string_view path) {
    if (path == "/" || path == "/player.html" || path == "/admin" || path == "/announce" || path == "/scrape" ||
        path == "/tracker" || path == "/metrics")
        return path;
    if (path.starts_with("/static/")) return "/static";
    if (!path.starts_with("/api/")) return "other";
    std::string_view rest = path.substr(5);
    // Ends at the next slash or at the end of the path: "/api/users/42" gives "users" and so
    // "/api/users". "/api/" gives an empty name, which matches no entry and becomes "/api/other".
    std::string_view name = rest.substr(0, rest.find('/'));
    for (std::size_t i = 0; i < kRouteCount; ++i) {
        std::string_view r = kRoutes[i];
        if (r.starts_with("/api/") && r.substr(5) == name) return r;
    }
    return "/api/other";
}

Registry::Registry() = default;

Registry::~Registry() {
    // Nothing may still be counting or rendering here, since both use shard pointers without a
    // lock.
    for (auto& slot : shards_) delete slot.load(std::memory_order_acquire);
}

std::size_t Registry::route_index(std::string_view path) {
    std::string_view label = route_label(path);
    for (std::size_t i = 0; i < kRouteCount; ++i)
        if (kRoutes[i] == label) return i;
    return kRouteCount - 1;
}

Registry::Shard& Registry::shard() {
    auto& slot = shards_[writer_index(kLoopShards, kOtherShards)];
    if (Shard* s = slot.load(std::memory_order_acquire)) return *s;
    auto made = std::make_unique<Shard>();
    Shard* expected = nullptr;
    // Two threads with the same index can both find the slot empty and build a shard. The exchange
    // admits one: the winner releases its shard to the registry, while the loser's copy is freed
    // with made and the failed exchange leaves the winner's pointer in expected.
    if (slot.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return *made.release();
    return *expected;  // another writer of the same shard made it first
}

void Registry::count_request(std::string_view path, int status, uint64_t body_bytes, double seconds) {
    count_route(route_index(path), status, body_bytes, seconds);
}

void Registry::count_route(std::size_t route, int status, uint64_t body_bytes, double seconds) {
    // Keeps the column inside the table: a status of 42 or 700 is still counted, under status 0.
    if (status < 100 || status >= kStatuses) status = 0;
    if (route >= kRouteCount) route = kRouteCount - 1;
    Shard& s = shard();
    s.requests[route][static_cast<std::size_t>(status)].fetch_add(1, std::memory_order_relaxed);
    // Finds the first bound that is not below the duration: 0.03 s passes 0.005, 0.01 and 0.025
    // and stops at index 3 (0.05). Exactly 0.025 s stays at index 2, because bounds are inclusive,
    // and 12 s ends at index 11, +Inf.
    std::size_t bucket = 0;
    while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
    s.durations[route][bucket].fetch_add(1, std::memory_order_relaxed);
    // A fraction of a microsecond is cut off: 0.0123456 s adds 12345. Zero or negative durations
    // add nothing here but are still counted in the first bucket.
    if (seconds > 0)
        s.duration_micros[route].fetch_add(static_cast<uint64_t>(seconds * 1e6), std::memory_order_relaxed);
    if (body_bytes) s.bytes_sent.fetch_add(body_bytes, std::memory_order_relaxed);
    if (status == 429) s.rate_limited.fetch_add(1, std::memory_order_relaxed);
}

void Registry::count_upload(int64_t bytes) {
    Shard& s = shard();
    // The file counts as an upload even when its size is zero or negative; only the byte total
    // skips it.
    s.uploads.fetch_add(1, std::memory_order_relaxed);
    if (bytes > 0) s.upload_bytes.fetch_add(static_cast<uint64_t>(bytes), std::memory_order_relaxed);
}

void Registry::count_admin_refusal() { shard().admin_refused.fetch_add(1, std::memory_order_relaxed); }

void Registry::add_gauge(std::string name, std::string help, std::function<double()> read) {
    std::lock_guard lock(gauges_mu_);
    gauges_.push_back({std::move(name), std::move(help), std::move(read)});
}

void Registry::add_counter(std::string name, std::string help, std::function<double()> read) {
    std::lock_guard lock(gauges_mu_);
    gauges_.push_back({std::move(name), std::move(help), std::move(read), "counter"});
}

std::string Registry::render() const {
    // The shards summed: every count made before this read is in it.
    std::vector<const Shard*> shards;
    // Empty slots belong to writers that have not counted yet. The acquire load pairs with the
    // exchange in shard(), so a shard seen here is fully constructed.
    for (const auto& slot : shards_)
        if (const Shard* s = slot.load(std::memory_order_acquire)) shards.push_back(s);
    // field selects one counter of a shard and must return a reference, because atomics cannot be
    // copied. Counts that arrive during rendering may show in one metric and not yet in another.
    auto sum = [&shards](auto field) {
        uint64_t total = 0;
        for (const Shard* s : shards) total += field(*s).load(std::memory_order_relaxed);
        return total;
    };
    std::string out;
    out +=
        "# HELP quenlow_http_requests_total HTTP requests answered, by route and status.\n"
        "# TYPE quenlow_http_requests_total counter\n";
    for (std::size_t r = 0; r < kRouteCount; ++r)
        for (std::size_t st = 0; st < static_cast<std::size_t>(kStatuses); ++st) {
            // Zero pairs are left out, so the output lists only the routes and statuses that have
            // occurred.
            const uint64_t v = sum([&](const Shard& s) -> const auto& { return s.requests[r][st]; });
            if (v)
                out += fmt::format("quenlow_http_requests_total{{route=\"{}\",status=\"{}\"}} {}\n", kRoutes[r], st, v);
        }
    out +=
        "# HELP quenlow_http_request_duration_seconds Time from a request's arrival at its handler to the end "
        "of its answer, by route.\n# TYPE quenlow_http_request_duration_seconds histogram\n";
    for (std::size_t r = 0; r < kRouteCount; ++r) {
        std::array<uint64_t, kBucketCount> buckets{};
        uint64_t count = 0;
        for (std::size_t b = 0; b < kBucketCount; ++b) {
            buckets[b] = sum([&](const Shard& s) -> const auto& { return s.durations[r][b]; });
            // The count is built from the same loaded values as the bucket lines, not from a
            // counter of its own, so _count and the +Inf bucket agree even while requests are
            // being counted.
            count += buckets[b];
        }
        if (count == 0) continue;
        uint64_t cumulative = 0;
        for (std::size_t b = 0; b < kBucketCount; ++b) {
            // Buckets are stored separately but the format wants running totals: stored 2, 0, 1
            // are written as 2, 2, 3.
            cumulative += buckets[b];
            const std::string le = b < kBuckets.size() ? fmt::format("{}", kBuckets[b]) : "+Inf";
            out += fmt::format("quenlow_http_request_duration_seconds_bucket{{route=\"{}\",le=\"{}\"}} {}\n",
                               kRoutes[r], le, b < kBuckets.size() ? cumulative : count);
        }
        const uint64_t micros = sum([&](const Shard& s) -> const auto& { return s.duration_micros[r]; });
        out += fmt::format("quenlow_http_request_duration_seconds_sum{{route=\"{}\"}} {}\n", kRoutes[r],
                           static_cast<double>(micros) / 1e6);
        out += fmt::format("quenlow_http_request_duration_seconds_count{{route=\"{}\"}} {}\n", kRoutes[r], count);
    }
    counter(out, "quenlow_http_response_bytes_total", "Response body bytes handed to the connections.",
            sum([](const Shard& s) -> const auto& { return s.bytes_sent; }));
    counter(out, "quenlow_uploads_total", "Files stored by uploads.",
            sum([](const Shard& s) -> const auto& { return s.uploads; }));
    counter(out, "quenlow_upload_bytes_total", "Bytes of the files stored by uploads.",
            sum([](const Shard& s) -> const auto& { return s.upload_bytes; }));
    counter(out, "quenlow_rate_limited_total", "Requests refused by a rate limit (429).",
            sum([](const Shard& s) -> const auto& { return s.rate_limited; }));
    counter(out, "quenlow_admin_refused_total", "Admin requests refused.",
            sum([](const Shard& s) -> const auto& { return s.admin_refused; }));
    // The read functions run under this lock, so none of them may add a gauge or counter to this
    // registry or render it: the mutex is not recursive and the thread would wait for itself.
    std::lock_guard lock(gauges_mu_);
    for (const auto& g : gauges_)
        out += fmt::format("# HELP {0} {1}\n# TYPE {0} {3}\n{0} {2}\n", g.name, g.help, g.read(), g.type);
    return out;
}

namespace {

// Taken when this variable is initialised, so the reported start time is that moment and not the
// kernel's record.
const auto kProcessStart = std::chrono::system_clock::now();

void gauge(std::string& out, const char* name, const char* help, double v) {
    out += fmt::format("# HELP {0} {1}\n# TYPE {0} gauge\n{0} {2}\n", name, help, v);
}

}  // namespace

std::string render_process() {
    std::string out;
    long pages_total = 0, pages_resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "re")) {
        // The first two fields are the total and resident sizes in pages, hence the multiplication
        // by the page size below. If either cannot be parsed, both are reported as 0.
        if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_total = pages_resident = 0;
        std::fclose(f);
    }
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
          static_cast<double>(pages_resident) * page);
    gauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.",
          static_cast<double>(pages_total) * page);
    int fds = 0;
    // Names starting with a dot are the directory entries "." and "..", not descriptors. If the
    // directory cannot be opened, the gauge reads 0.
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++fds;
        ::closedir(d);
        --fds;  // the descriptor of the listing itself
    }
    gauge(out, "process_open_fds", "Open file descriptors.", fds);
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0)
        gauge(out, "process_max_fds", "The limit of open file descriptors.", static_cast<double>(lim.rlim_cur));
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    // User and system time are added field by field: 1 s + 2 s and 600000 + 700000 microseconds
    // give 4.3.
    const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    out += fmt::format(
        "# HELP process_cpu_seconds_total User and system CPU time spent in seconds.\n"
        "# TYPE process_cpu_seconds_total counter\nprocess_cpu_seconds_total {}\n",
        cpu);
    gauge(out, "process_start_time_seconds", "Start time of the process since the epoch in seconds.",
          static_cast<double>(
              std::chrono::duration_cast<std::chrono::seconds>(kProcessStart.time_since_epoch()).count()));
    out += fmt::format(
        "# HELP quenlow_build_info The build: version and compiler.\n# TYPE quenlow_build_info gauge\n"
        "quenlow_build_info{{version=\"{}\",compiler=\"{}\"}} 1\n",
        QUENLOW_VERSION, __VERSION__);
    return out;
}

http::Middleware counting_middleware(std::shared_ptr<Registry> r) {
    return [r = std::move(r)](http::Handler next) -> http::Handler {
        return [r, next = std::move(next)](http::ResponseWriter& w, http::Request& req) -> http::Task<void> {
            // Lives in this coroutine's frame, so next can use it across suspensions until the
            // co_await below finishes.
            CountingWriter counting(w);
            // Before the handler: it may rewrite the path.
            const std::size_t route = Registry::route_index(req.path);
            // The steady clock keeps a change of the system time from distorting the duration.
            const auto start = std::chrono::steady_clock::now();
            co_await next(counting, req);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            // A status still at 0 after the handler has finished is counted as 200.
            r->count_route(route, counting.status() ? counting.status() : 200, counting.bytes, took.count());
        };
    };
}

http::SyncHandler metrics_handler(std::shared_ptr<Registry> r, http::TrustedProxies allowed, bool open_to_all) {
    return [r = std::move(r), allowed = std::move(allowed), open_to_all](http::ResponseWriter& w, http::Request& req) {
        // The client's own address: behind a reverse proxy every connection comes from a
        // trusted address, so the proxy's word on whom it forwards for decides.
        if (!open_to_all && !allowed.contains(http::client_ip(req, allowed))) {
            http::plain_error(w, "Forbidden", 403);
            return;
        }
        w.header().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
        w.header().set("Cache-Control", "no-store");
        w.write_header(200);
        w.write(r->render() + render_process());
    };
}

}  // namespace metrics
