/*
 * Forks a child that stores an endless stream, kills it with SIGKILL part-way through, and checks
 * what is left on disk. The reader tells the parent through a pipe when enough bytes have gone in,
 * so the kill lands inside a store. The parent then checks the content directories, reopens the
 * backend and reads back a file stored before the fork. The whole sequence runs once for blobs and
 * once for chunked files.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "crypto/hash.h"
#include "storage_support.h"

namespace storage_test {
namespace {

// An endless stream that signals a pipe once it has delivered `signal_after` bytes and then
// keeps trickling, so the store is mid-way when the parent kills the process.
class SlowEndlessReader : public http::BodyReader {
public:
    SlowEndlessReader(int fd, std::size_t signal_after) : fd_(fd), signal_after_(signal_after) {}
    util::Result<std::size_t> read(char* buf, std::size_t n) override {
        std::size_t take = std::min<std::size_t>(n, 4096);
        // The seed changes every 4096 bytes, so successive blocks are generated from different
        // seeds.
        std::string p = pattern(take, static_cast<unsigned>(sent_ / 4096));
        std::copy(p.begin(), p.end(), buf);
        sent_ += take;
        // With full 4096-byte reads and a threshold of 327780, the 80th read reaches 327680 and
        // the 81st signals. The flag keeps it to one byte on the pipe.
        if (!signalled_ && sent_ >= signal_after_) {
            signalled_ = true;
            (void)!::write(fd_, "x", 1);
        }
        if (signalled_) ::usleep(200);
        return take;
    }

private:
    int fd_;
    std::size_t signal_after_;
    std::size_t sent_ = 0;
    bool signalled_ = false;
};

class KilledStoreTest : public BackendTest, public ::testing::WithParamInterface<bool> {
protected:
    // Every file is a temp file or carries exactly the bytes its name says; true when any
    // temp file was found.
    bool check_content_dir(const std::string& dir) {
        bool temps = false;
        for (const auto& n : list_dir(dir)) {
            if (n.starts_with(".tmp-")) {
                temps = true;
                continue;
            }
            EXPECT_EQ(crypto::sha256_hex(read_file(dir + "/" + n)), n) << dir << "/" << n;
        }
        return temps;
    }
};

TEST_P(KilledStoreTest, LeavesOnlyWholeContentAndCleanableTemps) {
    const bool blob = GetParam();
    open(64 * 1024);
    const std::string done_data = pattern(300 * 1024, 99);
    auto done = store(done_data, blob);
    // Closed before the fork, so the child opens its own backend instead of inheriting a live
    // database connection.
    backend_.reset();

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        auto b = storage::NewBackend(db_path_, chunk_dir_, blob_dir_, 64 * 1024, config::Config{});
        // _exit skips the exit handlers and stdio buffers copied from the parent's test process.
        if (!b) ::_exit(2);
        SlowEndlessReader r(fds[1], 5 * 64 * 1024 + 100);
        if (blob) (void)(*b)->StoreBlobAsFileWithOwner(r, "x", "t", "o", "public");
        else (void)(*b)->StoreFileWithOwner(r, "x", "t", "o", "public");
        ::_exit(3);  // unreachable: the stream never ends
    }
    ::close(fds[1]);
    char c;
    // The parent has closed its write end, so a child that dies early gives end of file (0) here
    // rather than a hang.
    ASSERT_EQ(::read(fds[0], &c, 1), 1) << "child did not start storing";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    // Fails if the child ended by itself with status 2 or 3 instead of by the signal.
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_TRUE(check_content_dir(blob ? blob_dir_ : chunk_dir_)) << "expected the killed store's temp files";
    check_content_dir(blob ? chunk_dir_ : blob_dir_);

    open(64 * 1024);  // a restart removes what the killed store left
    EXPECT_FALSE(check_content_dir(chunk_dir_));
    EXPECT_FALSE(check_content_dir(blob_dir_));
    // Only the file finished before the fork has a row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 1);

    std::string back;
    if (blob) {
        auto b = backend_->GetBlobData(done.Hash);
        ASSERT_TRUE(b.ok() && b->has_value());
        back = slurp(*(*b)->reader);
    } else {
        auto hashes = backend_->GetChunkHashes(done.Hash);
        ASSERT_TRUE(hashes.ok());
        // A chunk with no data adds nothing, which the comparison below then catches.
        for (const auto& h : *hashes) back += backend_->GetChunkData(h)->value_or("");
    }
    EXPECT_EQ(back, done_data);
}

INSTANTIATE_TEST_SUITE_P(Paths, KilledStoreTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Blob" : "Chunked"; });

}  // namespace
}  // namespace storage_test
