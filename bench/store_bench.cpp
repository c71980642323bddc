// Stores one file through the content store (chunked form) and prints the seconds it took.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "config/config.h"
#include "storage/storage.h"

namespace {

// Lets the store pull the file piece by piece through util::Reader. The reader owns the descriptor
// it is given and closes it on destruction, so the caller must not close it as well.
class FdReader final : public util::Reader {
public:
    explicit FdReader(int fd) : fd_(fd) {}
    ~FdReader() override { ::close(fd_); }
    util::Result<std::size_t> read(char* buf, std::size_t n) override {
        for (;;) {
            ssize_t r = ::read(fd_, buf, n);
            // End of file is a success with a count of 0; a short read is passed on as it is.
            if (r >= 0) return static_cast<std::size_t>(r);
            // A read interrupted by a signal is tried again, and other failures end the store call
            // with an error.
            if (errno != EINTR) return util::Error("read failed");
        }
    }

private:
    int fd_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s FILE DATA_DIR CHUNK_SIZE\n", argv[0]);
        return 2;
    }
    std::string dir = argv[2];
    config::Config cfg;
    auto backend = storage::NewBackend(dir + "/m.db", dir + "/chunks", dir + "/blobs", std::atoll(argv[3]), cfg);
    if (!backend) {
        std::fprintf(stderr, "%s\n", backend.error().message().c_str());
        return 1;
    }
    int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    FdReader reader(fd);
    // The clock starts once the backend and the file are open, so the figure covers the store call
    // alone, including its reads of the source file.
    auto start = std::chrono::steady_clock::now();
    auto stored = (*backend)->StoreFileWithOwner(reader, "bench.bin", "application/octet-stream", "", "public");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!stored) {
        std::fprintf(stderr, "%s\n", stored.error().message().c_str());
        return 1;
    }
    std::printf("%.2f\n", secs);
}
