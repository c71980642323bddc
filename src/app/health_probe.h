// The periodic check behind /api/health: the metadata index answers a look-up and the data
// directory takes a new file. A failing part is reported as down until a later check passes;
// the health answer itself never waits for either.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "storage/storage.h"

namespace app {

class HealthProbe {
public:
    // every == 0: no worker; the checks run only when CheckNow is called.
    HealthProbe(std::shared_ptr<storage::Backend> store, std::string data_dir, std::chrono::milliseconds every);
    ~HealthProbe();  // stops the checks and joins
    HealthProbe(const HealthProbe&) = delete;
    HealthProbe& operator=(const HealthProbe&) = delete;

    // One round of checks, as the worker runs them.
    void check_now();

private:
    std::shared_ptr<storage::Backend> store_;
    std::string data_dir_;
    std::chrono::milliseconds every_;
    std::mutex mu_;  // guards stop_
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread worker_;
};

}  // namespace app
