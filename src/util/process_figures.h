// What the running process holds, read from /proc/self: figures for status reports, not
// for decisions. A figure that cannot be read is 0.
#pragma once

#include <cstdint>

namespace util {

struct ProcessFigures {
    int64_t resident_bytes = 0;  // resident set size
    int64_t threads = 0;
    int64_t open_files = 0;  // file descriptors, sockets included
};

ProcessFigures read_process_figures();

}  // namespace util
