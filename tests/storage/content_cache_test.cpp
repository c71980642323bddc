// The local copy of remote content: what reaches the remote store, what a copy must be before
// it is used, the bound, and what a restart finds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "fs_fixtures.h"
#include "storage/cache/content_cache.h"

namespace storage_test {
namespace {

using storage::ContentKind;
using storage::ContentSource;
using Opened = std::optional<std::unique_ptr<ContentSource>>;

// A remote store holding bytes under names chosen by the test (not always their hash),
// counting the opens that would cost a look-up and the bytes read, each read taking delay.
class FakeRemote final : public storage::ContentStore {
public:
    struct Counters {
        std::atomic<int> lookups{0};  // opens without a size
        std::atomic<int> reads{0};
        std::atomic<int64_t> bytes{0};
        std::chrono::milliseconds delay{0};
    };

    explicit FakeRemote(std::shared_ptr<Counters> c) : c_(std::move(c)) {}

    void put(ContentKind kind, const std::string& name, std::string bytes) {
        std::lock_guard lock(mu_);
        objects_[{kind, name}] = std::make_shared<const std::string>(std::move(bytes));
    }

    util::Result<std::unique_ptr<storage::StagedContent>> stage(ContentKind) override {
        return util::Error("read only");
    }
    util::Status make_durable(ContentKind, std::span<storage::StagedContent* const>) override { return util::ok(); }
    util::Status publish(storage::StagedContent&, const std::string&) override { return util::Error("read only"); }
    util::Status sync_published(ContentKind) override { return util::ok(); }
    bool remote() const override { return true; }

    util::Result<Opened> open(ContentKind kind, const std::string& hash) override {
        ++c_->lookups;
        auto b = find(kind, hash);
        if (!b) return Opened{};
        return Opened(std::make_unique<Source>(b, c_));
    }
    util::Result<Opened> open_sized(ContentKind kind, const std::string& hash, int64_t size) override {
        auto b = find(kind, hash);
        return Opened(std::make_unique<Source>(b ? b : std::make_shared<const std::string>(), c_, size));
    }
    util::Result<bool> exists(ContentKind kind, const std::string& hash) override {
        return find(kind, hash) != nullptr;
    }
    util::Result<bool> remove(ContentKind kind, const std::string& hash) override {
        std::lock_guard lock(mu_);
        return objects_.erase({kind, hash}) > 0;
    }
    util::Status for_each(ContentKind, const std::function<bool(const storage::StoredContent&)>&) override {
        return util::ok();
    }

private:
    // Reads the bytes it has; a size larger than them makes reads past them fail.
    class Source final : public ContentSource {
    public:
        Source(std::shared_ptr<const std::string> b, std::shared_ptr<Counters> c, int64_t size = -1)
            : ContentSource(size < 0 ? static_cast<int64_t>(b->size()) : size), b_(std::move(b)), c_(std::move(c)) {}
        util::Result<std::size_t> read_at(char* buf, std::size_t n, int64_t offset) override {
            ++c_->reads;
            std::this_thread::sleep_for(c_->delay);
            if (offset >= static_cast<int64_t>(b_->size())) {
                if (offset < size()) return util::Error("get: HTTP 404 NoSuchKey");
                return std::size_t{0};
            }
            const std::size_t take = std::min(n, b_->size() - static_cast<std::size_t>(offset));
            std::copy_n(b_->data() + offset, take, buf);
            c_->bytes += static_cast<int64_t>(take);
            return take;
        }

    private:
        std::shared_ptr<const std::string> b_;
        std::shared_ptr<Counters> c_;
    };

    std::shared_ptr<const std::string> find(ContentKind kind, const std::string& name) {
        std::lock_guard lock(mu_);
        auto it = objects_.find({kind, name});
        return it == objects_.end() ? nullptr : it->second;
    }

    std::shared_ptr<Counters> c_;
    std::mutex mu_;
    std::map<std::pair<ContentKind, std::string>, std::shared_ptr<const std::string>> objects_;
};

std::string read_all(ContentSource& s) {
    std::string out(static_cast<std::size_t>(s.size()), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        auto n = s.read_at(out.data() + got, out.size() - got, static_cast<int64_t>(got));
        if (!n || *n == 0) break;
        got += *n;
    }
    out.resize(got);
    return out;
}

class ContentCacheTest : public ::testing::Test {
protected:
    // A cache over the remote, reopened over the same folder (a restart) on each call.
    void open(int64_t max_bytes = 1000, int64_t max_piece = 1 << 20) {
        cache_.reset();
        auto remote = std::make_unique<FakeRemote>(counters_);
        remote_ = remote.get();
        for (const auto& [name, bytes] : pieces_) remote_->put(ContentKind::chunk, name, bytes);
        auto c = storage::new_cached_content_store(
            std::move(remote), {.dir = dir_.sub("cache"), .max_bytes = max_bytes, .max_piece = max_piece});
        ASSERT_TRUE(c) << c.error().message();
        cache_ = std::move(*c);
    }
    // A piece of n bytes made of c, in the remote store under its hash.
    std::string piece(char c, std::size_t n = 100) {
        std::string bytes(n, c);
        const std::string name = crypto::sha256_hex(bytes);
        pieces_[name] = bytes;
        if (remote_) remote_->put(ContentKind::chunk, name, bytes);
        return name;
    }
    std::string read(const std::string& name) {
        auto s = cache_->open_sized(ContentKind::chunk, name, static_cast<int64_t>(pieces_[name].size()));
        EXPECT_TRUE(s) << s.error().message();
        if (!s || !*s) return "<none>";
        return read_all(***s);
    }
    std::string copy_path(const std::string& name) const { return dir_.sub("cache/chunks/" + name); }
    bool copied(const std::string& name) const { return std::filesystem::exists(copy_path(name)); }

    testsupport::TempDir dir_;
    std::shared_ptr<FakeRemote::Counters> counters_ = std::make_shared<FakeRemote::Counters>();
    std::map<std::string, std::string> pieces_;
    FakeRemote* remote_ = nullptr;
    std::unique_ptr<storage::CachedContentStore> cache_;
};

TEST_F(ContentCacheTest, AFetchedCopyServesLaterOpensFromALocalFile) {
    open();
    const std::string a = piece('a');
    EXPECT_FALSE(cache_->open_local(ContentKind::chunk, a)) << "nothing is copied before a read";
    EXPECT_EQ(read(a), pieces_[a]);
    const int reads = counters_->reads;
    EXPECT_GE(reads, 1);

    // Opens with a size, without one and the non-blocking one all use the copy, which has a
    // descriptor for sendfile; none of them reaches the remote store.
    auto sized = cache_->open_sized(ContentKind::chunk, a, 100);
    ASSERT_TRUE(sized && *sized);
    EXPECT_GE((**sized)->native_fd(), 0);
    auto span = (**sized)->local_span(10, 1000);
    ASSERT_TRUE(span);
    EXPECT_EQ(span->offset, 10);
    EXPECT_EQ(span->length, 90);
    auto unsized = cache_->open(ContentKind::chunk, a);
    ASSERT_TRUE(unsized && *unsized);
    EXPECT_EQ(read_all(***unsized), pieces_[a]);
    auto local = cache_->open_local(ContentKind::chunk, a);
    ASSERT_TRUE(local);
    EXPECT_EQ(read_all(**local), pieces_[a]);
    EXPECT_EQ(counters_->reads, reads);
    EXPECT_EQ(counters_->lookups, 0);
    EXPECT_EQ(cache_->stats().fetches, 1);

    // Removal through the cache removes the copy with the content.
    EXPECT_TRUE(*cache_->remove(ContentKind::chunk, a));
    EXPECT_FALSE(copied(a));
    EXPECT_FALSE(cache_->open_local(ContentKind::chunk, a));
}

// Bytes the remote store holds under a name that is not theirs, or fewer than the record
// says, are never served and never kept.
TEST_F(ContentCacheTest, BytesThatAreNotTheirNamesAreRefusedAndNotKept) {
    open();
    const std::string name = crypto::sha256_hex("the real bytes");
    struct Case {
        const char* what;
        std::string stored;
        int64_t size;
    } cases[] = {
        {"other bytes", "forged bytes!!", 14},
        {"a short object", "the real", 14},
        {"a missing object", "", 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.stored.empty())
            (void)remote_->remove(ContentKind::chunk, name);
        else
            remote_->put(ContentKind::chunk, name, c.stored);
        auto s = cache_->open_sized(ContentKind::chunk, name, c.size);
        EXPECT_FALSE(s) << "served " << (s && *s ? read_all(***s) : "");
        EXPECT_FALSE(copied(name));
        EXPECT_FALSE(cache_->open_local(ContentKind::chunk, name));
    }
    for (const auto& e : std::filesystem::directory_iterator(dir_.sub("cache/chunks")))
        ADD_FAILURE() << "left in the cache: " << e.path();
}

TEST_F(ContentCacheTest, TheLeastRecentlyOpenedCopiesGoFirstWithinTheBound) {
    open(300);
    const std::string a = piece('a'), b = piece('b'), c = piece('c'), d = piece('d');
    for (const auto& n : {a, b, c}) EXPECT_EQ(read(n), pieces_[n]);
    EXPECT_TRUE(cache_->open_local(ContentKind::chunk, a));  // a is now the most recent
    EXPECT_EQ(read(d), pieces_[d]);
    EXPECT_TRUE(copied(a));
    EXPECT_FALSE(copied(b)) << "b was the least recently opened";
    EXPECT_TRUE(copied(c));
    EXPECT_TRUE(copied(d));
    const auto st = cache_->stats();
    EXPECT_EQ(st.bytes, 300);
    EXPECT_EQ(st.entries, 3);
    EXPECT_EQ(st.evictions, 1);

    // A copy removed while a reader has it open still reads whole through that reader.
    auto held = cache_->open_local(ContentKind::chunk, c);
    ASSERT_TRUE(held);
    for (char x : {'e', 'f', 'g'}) EXPECT_EQ(read(piece(x)), std::string(100, x));
    EXPECT_FALSE(copied(c));
    EXPECT_EQ(read_all(**held), pieces_[c]);
}

TEST_F(ContentCacheTest, PiecesTooLargeToCopyAreReadFromTheStoreAsTheyAre) {
    open(1000, 150);
    const std::string big = piece('z', 200);
    auto s = cache_->open_sized(ContentKind::chunk, big, 200);
    ASSERT_TRUE(s && *s);
    EXPECT_LT((**s)->native_fd(), 0);
    EXPECT_EQ(read_all(***s), pieces_[big]);
    EXPECT_FALSE(copied(big));
}

TEST_F(ContentCacheTest, ConcurrentOpensOfAMissingPieceFetchItOnce) {
    open();
    const std::string a = piece('a');
    counters_->delay = std::chrono::milliseconds(100);
    std::vector<std::thread> readers;
    std::atomic<int> right{0};
    for (int i = 0; i < 8; ++i)
        readers.emplace_back([&] {
            auto s = cache_->open_sized(ContentKind::chunk, a, 100);
            if (s && *s && read_all(***s) == pieces_[a]) ++right;
        });
    for (auto& t : readers) t.join();
    EXPECT_EQ(right, 8);
    EXPECT_EQ(counters_->bytes, 100) << "the piece was fetched more than once";
    EXPECT_EQ(cache_->stats().fetches, 1);
}

// A restart indexes the copies it finds; a partial file from a fetch cut short is removed and a
// copy that does not match its name (torn by a crash) is fetched again, never served.
TEST_F(ContentCacheTest, ARestartKeepsWholeCopiesAndNeverUsesBrokenOnes) {
    open();
    const std::string a = piece('a'), b = piece('b');
    EXPECT_EQ(read(a), pieces_[a]);
    EXPECT_EQ(read(b), pieces_[b]);
    cache_.reset();
    const std::string partial = dir_.sub("cache/chunks/.tmp-0123456789abcdef");
    std::ofstream(partial) << "aaaa";
    {
        std::fstream torn(copy_path(b), std::ios::in | std::ios::out | std::ios::binary);
        torn.seekp(50);
        torn.write("\0\0\0\0", 4);
    }
    const int64_t before = counters_->bytes;
    open();
    EXPECT_FALSE(std::filesystem::exists(partial));
    EXPECT_EQ(cache_->stats().entries, 2);
    // Copies from before the restart are checked on their first blocking open, not on the
    // non-blocking one.
    EXPECT_FALSE(cache_->open_local(ContentKind::chunk, a));
    EXPECT_EQ(read(a), pieces_[a]);
    EXPECT_EQ(counters_->bytes, before) << "a whole copy was fetched again";
    EXPECT_TRUE(cache_->open_local(ContentKind::chunk, a));
    EXPECT_EQ(read(b), pieces_[b]);
    EXPECT_EQ(counters_->bytes, before + 100);
    EXPECT_TRUE(cache_->open_local(ContentKind::chunk, b));

    // A smaller bound at start removes the oldest copies over it.
    open(100);
    EXPECT_EQ(cache_->stats().entries, 1);
    EXPECT_EQ(cache_->stats().bytes, 100);
}

}  // namespace
}  // namespace storage_test
