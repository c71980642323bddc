// The upload progress line on the terminal: bytes, rate and time left.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace cli {

// "[#####-----]  12.0 MiB / 40.0 MiB  4.0 MiB/s  0:07 left"; rate and time left read "--"
// until half a second has passed.
std::string format_progress(int64_t sent, int64_t total, double elapsed_seconds, int width = 24);
// 1536 -> "1.5 KiB".
std::string format_bytes(int64_t bytes);

// Rewrites one line on out (a carriage return before each update), at most ten times a second;
// finish() draws the final state and ends the line. Writes nothing when out is not a terminal
// except that final line.
class ProgressBar {
public:
    ProgressBar(std::FILE* out, int64_t total);
    void update(int64_t sent);
    void finish(int64_t sent);

private:
    std::FILE* out_;
    int64_t total_;
    bool tty_;
    std::chrono::steady_clock::time_point start_, last_;
};

}  // namespace cli
