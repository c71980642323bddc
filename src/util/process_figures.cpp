/*
 * Takes each figure from its own /proc/self source, so one that fails to open leaves the others
 * unaffected.
 */
#include "util/process_figures.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace util {

ProcessFigures read_process_figures() {
    ProcessFigures f;
    {
        std::ifstream statm("/proc/self/statm");
        int64_t size = 0, resident = 0;
        // The second field of statm counts pages, hence the page size.
        if (statm >> size >> resident) f.resident_bytes = resident * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
    }
    {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Threads:", 0) == 0) {
                // Skips the 8 characters of "Threads:"; stoll passes over the blanks that follow.
                f.threads = std::stoll(line.substr(8));
                break;
            }
    }
    std::error_code ec;
    // The descriptor this iteration holds open is counted too.
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
        ++f.open_files;
    return f;
}

}  // namespace util
