#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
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

// Runs child in a forked process, waits for it to write to the pipe it is given, then kills it
// after delay and reaps it.
void kill_child_after_signal(const std::function<void(int fd)>& child, std::chrono::milliseconds delay) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        child(fds[1]);
        ::_exit(3);
    }
    ::close(fds[1]);
    char c;
    ASSERT_EQ(::read(fds[0], &c, 1), 1) << "child did not start";
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status));
}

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
    backend_.reset();

    kill_child_after_signal(
        [&](int fd) {
            auto b = storage::NewBackend(db_path_, chunk_dir_, blob_dir_, 64 * 1024, config::Config{});
            if (!b) ::_exit(2);
            SlowEndlessReader r(fd, 5 * 64 * 1024 + 100);
            if (blob)
                (void)(*b)->StoreBlobAsFileWithOwner(r, "x", "t", "o", "public");
            else
                (void)(*b)->StoreFileWithOwner(r, "x", "t", "o", "public");
        },
        std::chrono::milliseconds(50));

    EXPECT_TRUE(check_content_dir(blob ? blob_dir_ : chunk_dir_)) << "expected the killed store's temp files";
    check_content_dir(blob ? chunk_dir_ : blob_dir_);

    open(64 * 1024);  // a restart removes what the killed store left
    EXPECT_FALSE(check_content_dir(chunk_dir_));
    EXPECT_FALSE(check_content_dir(blob_dir_));
    EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 1);

    std::string back;
    if (blob) {
        auto b = backend_->GetBlobData(done.Hash);
        ASSERT_TRUE(b.ok() && b->has_value());
        back = slurp(*(*b)->reader);
    } else {
        auto hashes = backend_->GetChunkHashes(done.Hash);
        ASSERT_TRUE(hashes.ok());
        for (const auto& h : *hashes) back += backend_->GetChunkData(h)->value_or("");
    }
    EXPECT_EQ(back, done_data);
}

INSTANTIATE_TEST_SUITE_P(Paths, KilledStoreTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Blob" : "Chunked"; });

// Delivers data slowly once half of it is out, signalling the pipe then, so a store of bytes
// that are already stored is mid-way when the parent kills the process.
class SlowReader : public http::BodyReader {
public:
    SlowReader(std::string data, int fd) : data_(std::move(data)), fd_(fd) {}
    util::Result<std::size_t> read(char* buf, std::size_t n) override {
        const std::size_t take = std::min({n, std::size_t{4096}, data_.size() - at_});
        std::copy_n(data_.data() + at_, take, buf);
        at_ += take;
        if (!signalled_ && at_ >= data_.size() / 2) {
            signalled_ = true;
            (void)!::write(fd_, "x", 1);
        }
        if (signalled_) ::usleep(2000);
        return take;
    }

private:
    std::string data_;
    int fd_;
    std::size_t at_ = 0;
    bool signalled_ = false;
};

// A process killed while it deletes a file or stores bytes another user owns: after a restart
// and a sweep, every file is whole or gone, the other user's file is whole, and no chunk is
// left that no file references.
class KilledOwnerTest : public BackendTest {
protected:
    static constexpr int64_t kChunk = 1024;

    // Runs act in a child over the same store and kills it delay after it signals.
    void kill_during(const std::function<void(storage::Backend&, int fd)>& act, std::chrono::milliseconds delay) {
        backend_.reset();
        kill_child_after_signal(
            [&](int fd) {
                auto b = storage::NewBackend(db_path_, chunk_dir_, blob_dir_, kChunk, config::Config{});
                if (!b) ::_exit(2);
                act(**b, fd);
                ::pause();
            },
            delay);
        open(kChunk);
        auto swept = backend_->sweep_unreferenced_content(std::chrono::system_clock::now() + std::chrono::seconds(5));
        ASSERT_TRUE(swept) << swept.error().message();
    }

    std::string read_back(const std::string& hash) {
        std::string back;
        auto hashes = backend_->GetChunkHashes(hash);
        EXPECT_TRUE(hashes);
        for (const auto& h : *hashes) back += backend_->GetChunkData(h)->value_or("");
        return back;
    }

    void expect_nothing_unreferenced() {
        for (const auto& n : list_dir(chunk_dir_)) {
            EXPECT_FALSE(n.starts_with(".tmp-")) << n;
            EXPECT_GT(count("SELECT COUNT(*) FROM chunks WHERE chunk_hash = '" + n + "'"), 0) << "unreferenced " << n;
        }
    }
};

TEST_F(KilledOwnerTest, KillDuringADeleteLeavesNothingUnreferenced) {
    for (int delay : {0, 3, 10, 30}) {
        SCOPED_TRACE("killed after " + std::to_string(delay) + " ms");
        open(kChunk);
        const std::string mine = pattern(800 * kChunk, static_cast<unsigned>(delay) + 1);
        const std::string theirs = pattern(40 * kChunk, 7);
        const auto a = store(mine, false, "alice", "a.bin");
        const auto b = store(theirs, false, "bob", "b.bin");
        kill_during(
            [&](storage::Backend& be, int fd) {
                (void)!::write(fd, "x", 1);
                (void)be.DeleteUserFile(a.Hash, "alice");
            },
            std::chrono::milliseconds(delay));
        expect_nothing_unreferenced();
        EXPECT_EQ(read_back(b.Hash), theirs);
        if (count("SELECT COUNT(*) FROM files WHERE hash = '" + a.Hash + "'") > 0) {
            EXPECT_EQ(read_back(a.Hash), mine) << "a delete that did not commit leaves the file whole";
            ASSERT_TRUE(backend_->DeleteUserFile(a.Hash, "alice"));
        }
        ASSERT_TRUE(backend_->DeleteUserFile(b.Hash, "bob"));
        EXPECT_EQ(list_dir(chunk_dir_), std::vector<std::string>{});
    }
}

TEST_F(KilledOwnerTest, KillDuringAnUploadOfBytesAnotherUserOwnsLosesNothing) {
    open(kChunk);
    const std::string data = pattern(200 * kChunk, 11);
    const auto a = store(data, false, "alice", "a.bin");
    kill_during(
        [&](storage::Backend& be, int fd) {
            SlowReader r(data, fd);
            (void)be.StoreFileWithOwner(r, "b.bin", "t", "bob", "private");
        },
        std::chrono::milliseconds(20));
    expect_nothing_unreferenced();
    EXPECT_EQ(read_back(a.Hash), data);
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE owner_pubkey = 'bob'"), 0);
    EXPECT_EQ(list_dir(chunk_dir_).size(), 200u);
}

}  // namespace
}  // namespace storage_test
