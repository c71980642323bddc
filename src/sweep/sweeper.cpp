/*
 * Runs sweep passes over a storage backend in a loop that re-arms itself: a timer fires, the pass
 * is handed to the blocking pool, and its end sets the timer again, so the loop has at most one
 * pass queued or running. A waiting timer holds the object weakly, a queued pass holds it
 * strongly. Stopping and starting agree through two flags under one mutex. Renewal of holds and
 * leases runs apart from this loop.
 */
#include "sweep/sweeper.h"

#include <algorithm>

#include "log/log.h"
#include "util/runtime.h"
#include "util/worker_pool.h"

namespace sweep {

// A zero or negative setting keeps the default from Options.
Options from_config(const config::StorageConfig& storage) {
    Options o;
    if (storage.sweep_interval > std::chrono::nanoseconds::zero()) o.interval = storage.sweep_interval;
    if (storage.removal_grace > std::chrono::nanoseconds::zero()) o.removal_grace = storage.removal_grace;
    if (storage.staging_grace > std::chrono::nanoseconds::zero()) o.staging_grace = storage.staging_grace;
    return o;
}

Sweeper::Sweeper(std::shared_ptr<storage::Backend> backend, Options options)
    : backend_(std::move(backend)), options_(options), timer_(util::io_runtime()) {}

Sweeper::~Sweeper() = default;

std::shared_ptr<Sweeper> Sweeper::Start(std::shared_ptr<storage::Backend> backend, Options options) {
    // The constructor is private, so make_shared cannot reach it. The shared_ptr must exist before
    // arm(), which calls weak_from_this().
    std::shared_ptr<Sweeper> s(new Sweeper(std::move(backend), options));
    if (s->backend_->defers_removal()) {
        const auto grace = std::min(options.removal_grace, options.staging_grace);
        // The shorter grace sets the pace for both renewals: one hour gives 15 minutes. The 50 ms
        // floor keeps a tiny grace from making a busy loop.
        const auto every = std::max<std::chrono::nanoseconds>(grace / 4, std::chrono::milliseconds(50));
        // Captures the backend rather than the Sweeper, so the renewal does not keep the Sweeper
        // alive.
        s->holds_.start(every, [b = s->backend_] {
            if (auto n = b->renew_holds(); !n)
                logx::logf("Warning: failed to renew holds of content in use: {}", n.error().message());
            if (auto n = b->renew_staging(); !n)
                logx::logf("Warning: failed to renew the leases of uploads in progress: {}", n.error().message());
        });
    }
    s->arm(std::chrono::nanoseconds::zero());
    return s;
}

void Sweeper::Stop() {
    holds_.stop();
    std::unique_lock lock(mu_);
    stopped_ = true;
    // Cancelling cannot recall a handler that is already queued with success; submit() finds
    // stopped_ set and returns.
    timer_.cancel();
    // Waiting releases mu_, which the ending pass needs to clear running_.
    idle_.wait_for(lock, std::chrono::seconds(10), [&] { return !running_; });
}

void Sweeper::arm(std::chrono::nanoseconds after) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    timer_.expires_after(after);
    std::weak_ptr<Sweeper> weak = weak_from_this();
    timer_.async_wait([weak](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->submit();
    });
}

void Sweeper::submit() {
    {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        // Set before the pass is queued, so Stop() also waits for one that has not begun.
        running_ = true;
    }
    auto self = shared_from_this();
    auto pass = [self] {
        self->run_once();
        {
            std::lock_guard lock(self->mu_);
            self->running_ = false;
            self->idle_.notify_all();
        }
        // Called after the lock is released, because arm() takes mu_ itself and would deadlock.
        // The interval thus counts from the end of a pass.
        self->arm(self->options_.interval);
    };
    if (util::blocking_pool().try_submit(pass)) return;
    // A full pool skips this pass; the next comes an interval later.
    {
        std::lock_guard lock(mu_);
        running_ = false;
        idle_.notify_all();
    }
    arm(options_.interval);
}

void Sweeper::run_once() {
    // Rounds up, so content is not removed early: 1.5 s becomes 2 s.
    const auto grace = std::chrono::ceil<std::chrono::seconds>(options_.removal_grace);
    if (auto n = backend_->sweep_released_content(grace); !n)
        logx::logf("Warning: failed to sweep released content: {}", n.error().message());
    else if (*n > 0)
        logx::logf("Removed {} released chunks and blobs", *n);
    // Content no record references is looked for at start and then once per grace period,
    // among what was published at least a grace period ago.
    const auto now = std::chrono::system_clock::now();
    bool scan = false;
    {
        std::lock_guard lock(mu_);
        if (!last_scan_ || now - *last_scan_ >= options_.removal_grace) {
            // Recorded before the scan runs, so a failed scan is also retried only after another
            // grace period. The scan itself runs outside the lock, so it does not block Stop().
            last_scan_ = now;
            scan = true;
        }
    }
    if (scan) {
        const auto cutoff =
            now - std::chrono::duration_cast<std::chrono::system_clock::duration>(options_.removal_grace);
        if (auto n = backend_->sweep_unreferenced_content(cutoff); !n)
            logx::logf("Warning: failed to sweep unreferenced content: {}", n.error().message());
        else if (*n > 0)
            logx::logf("Removed {} chunks and blobs no file references", *n);
    }
    if (auto n = backend_->sweep_staging(std::chrono::system_clock::now()); !n)
        logx::logf("Warning: failed to sweep abandoned staging objects: {}", n.error().message());
    else if (*n > 0)
        logx::logf("Removed {} abandoned staging objects", *n);
}

}  // namespace sweep
