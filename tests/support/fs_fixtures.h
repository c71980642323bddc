// Temporary directories and file helpers shared by the test programs.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string sub(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string pattern(std::size_t n, unsigned seed = 1);  // deterministic pseudo-random bytes
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
std::vector<std::string> list_dir(const std::string& dir);  // names, sorted, without . and ..

}  // namespace testsupport
