// The sweeper every process runs over its storage backend: at start and then every interval,
// it removes released content whose grace period has passed and staging that writers which
// died left behind, and at start and once per grace period content no record references. Its timer lives on
// util::io_runtime(); each pass runs on the blocking pool, one at a time. While removals are deferred it also renews,
// four times per grace period, the holds of content this process is reading or writing (Backend::RenewHolds) and the
// leases of the staging it is writing (Backend::RenewStaging), on a thread of its own so that a full pool cannot delay
// them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "config/config.h"
#include "storage/storage.h"
#include "util/periodic.h"

namespace sweep {

struct Options {
    std::chrono::nanoseconds interval{std::chrono::minutes(5)};
    std::chrono::nanoseconds removal_grace{std::chrono::hours(1)};
    std::chrono::nanoseconds staging_grace{std::chrono::hours(1)};
};

Options from_config(const config::StorageConfig& storage);

class Sweeper : public std::enable_shared_from_this<Sweeper> {
public:
    // The first pass is queued at once.
    static std::shared_ptr<Sweeper> Start(std::shared_ptr<storage::Backend> backend, Options options);
    ~Sweeper();
    Sweeper(const Sweeper&) = delete;
    Sweeper& operator=(const Sweeper&) = delete;

    // No pass starts after this returns; one that runs now is waited for, at most 10 s (the
    // process may then cut it).
    void Stop();

    // One pass on the calling thread; what it removed is logged.
    void run_once();

private:
    Sweeper(std::shared_ptr<storage::Backend> backend, Options options);
    void arm(std::chrono::nanoseconds after);
    void submit();

    std::shared_ptr<storage::Backend> backend_;
    const Options options_;
    boost::asio::steady_timer timer_;
    std::mutex mu_;  // guards stopped_, running_ and the timer's arming
    std::condition_variable idle_;
    bool stopped_ = false;
    bool running_ = false;                                            // a pass is on the pool
    std::optional<std::chrono::system_clock::time_point> last_scan_;  // for unreferenced content; guarded by mu_
    util::PeriodicWorker holds_;
};

}  // namespace sweep
