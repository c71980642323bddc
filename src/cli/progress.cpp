/*
 * Builds and draws a one-line upload display with a bar, percentage, byte counts, rate and time
 * left. format_progress makes the whole text from plain numbers and keeps no state, while
 * ProgressBar measures the time since its construction, limits how often it draws and writes the
 * text out. update() and finish() take the running total of bytes sent, not the amount added since
 * the last call.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

namespace cli {

std::string format_bytes(int64_t bytes) {
    static const char* k_units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(std::max<int64_t>(bytes, 0));
    int u = 0;
    // Stopping at u == 4 keeps the index inside k_units, so 5 PiB prints as "5120.0 TiB".
    while (v >= 1024 && u < 4) {
        v /= 1024;
        ++u;
    }
    if (u == 0) return fmt::format("{} B", bytes);
    return fmt::format("{:.1f} {}", v, k_units[u]);
}

std::string format_progress(int64_t sent, int64_t total, double elapsed, int width) {
    // The inner max keeps the upper bound from falling below 0, which std::clamp requires. With
    // sent held to 0..total, frac stays within 0..1 and neither run of the bar gets a negative
    // length.
    sent = std::clamp<int64_t>(sent, 0, std::max<int64_t>(total, 0));
    // An empty upload counts as complete, which also avoids dividing by zero.
    const double frac = total > 0 ? static_cast<double>(sent) / static_cast<double>(total) : 1.0;
    const int filled = static_cast<int>(frac * width);
    std::string bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                      std::string(static_cast<std::size_t>(width - filled), '-') + "]";
    std::string rate = "--", left = "--";
    if (elapsed >= 0.5 && sent > 0) {
        const double bps = static_cast<double>(sent) / elapsed;
        rate = format_bytes(static_cast<int64_t>(bps)) + "/s";
        // Adding 0.5 rounds to the nearest second: 30 MiB left at 4 MiB/s is 7.5 s, shown as
        // "0:08". bps is above zero here because sent is.
        const auto secs = static_cast<int64_t>(static_cast<double>(total - sent) / bps + 0.5);
        left = fmt::format("{}:{:02}", secs / 60, secs % 60);
    }
    return fmt::format("{} {:>3}%  {} / {}  {}  {} left", bar, static_cast<int>(frac * 100), format_bytes(sent),
                       format_bytes(total), rate, left);
}

ProgressBar::ProgressBar(std::FILE* out, int64_t total)
    : out_(out), total_(total), tty_(::isatty(::fileno(out)) == 1), start_(std::chrono::steady_clock::now()),
      last_(start_) {}

void ProgressBar::update(int64_t sent) {
    if (!tty_) return;
    auto now = std::chrono::steady_clock::now();
    // The update that reaches total_ passes the time limit, so the full bar is drawn even right
    // after another update.
    if (now - last_ < std::chrono::milliseconds(100) && sent < total_) return;
    last_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    std::fprintf(out_, "\r%s", format_progress(sent, total_, elapsed).c_str());
    std::fflush(out_);
}

void ProgressBar::finish(int64_t sent) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::fprintf(out_, "%s%s\n", tty_ ? "\r" : "", format_progress(sent, total_, elapsed).c_str());
    std::fflush(out_);
}

}  // namespace cli
