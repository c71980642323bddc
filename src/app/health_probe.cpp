/*
 * Tests the index and the data directory on a worker thread and records each change in the shared
 * service status. The worker checks at once, then after each interval, until the destructor sets
 * stop_, wakes it and joins.
 */
#include "app/health_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include "log/log.h"
#include "util/service_status.h"

namespace app {
namespace {

constexpr const char* kDatabase = "database";
constexpr const char* kDataDir = "data directory";

bool dir_takes_a_file(const std::string& dir) {
    const std::string path = dir + "/.health-" + std::to_string(::getpid());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // A full disk can let open succeed and write fail. The result is kept so that the file is
    // removed either way.
    const bool ok = ::write(fd, "k", 1) == 1;
    ::close(fd);
    ::unlink(path.c_str());
    return ok;
}

// Acts only on a change, so a lasting failure is logged once.
void report(const char* part, bool ok) {
    const bool was_down = util::service_down(part);
    if (ok && was_down) {
        util::mark_service_up(part);
        logx::logf("Health: the {} works again", part);
    } else if (!ok && !was_down) {
        util::mark_service_down(part);
        logx::logf("Health: the {} is failing", part);
    }
}

}  // namespace

HealthProbe::HealthProbe(std::shared_ptr<storage::Backend> store, std::string data_dir, std::chrono::milliseconds every)
    : store_(std::move(store)), data_dir_(std::move(data_dir)), every_(every) {
    if (every_.count() <= 0) return;
    worker_ = std::thread([this] {
        std::unique_lock lock(mu_);
        while (!stop_) {
            // Released during the checks so that setting stop_ never waits for them; the join
            // still does.
            lock.unlock();
            check_now();
            lock.lock();
            // The predicate also catches a stop set while the checks ran.
            cv_.wait_for(lock, every_, [this] { return stop_; });
        }
    });
}

HealthProbe::~HealthProbe() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void HealthProbe::check_now() {
    if (store_) report(kDatabase, store_->GetFileMetadata(std::string(64, '0')).ok());
    if (!data_dir_.empty()) report(kDataDir, dir_takes_a_file(data_dir_));
}

}  // namespace app
