// The HLS cache over a stand-in segmenter: the disk budget and the order renditions leave it
// in, what a restart finds, bounded waiting, remembered failures.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "fs_fixtures.h"
#include "transcoding/hls_cache.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::write_file;
using Lookup = transcoding::HLSCache::Lookup;

// Writes a playlist and one segment of the input's size; holds while told to.
class Segmenter final : public transcoding::HLSSegmenter {
public:
    // Counts the call before it waits, so count() shows a job that is still held. The wait gives
    // up mu_ meanwhile, which lets hold() and count() run from the test's thread.
    util::Status segment(const std::string& input, const std::string& folder) override {
        std::unique_lock l(mu_);
        ++calls_;
        released_.wait(l, [&] { return !held_; });
        const auto size = fs::file_size(input);
        if (size == 0) return util::Error(util::Errc::invalid, "not a playable video: empty");
        write_file(folder + "/" + transcoding::kPlaylistName, "#EXTM3U\n");
        // The playlist line takes 8 bytes, so the folder adds up to the input's size: 100 gives 8
        // + 92. The subtraction is unsigned, so sizes here are 0 or at least 8.
        write_file(folder + "/segment_0.m4s", std::string(size - 8, 's'));
        return util::ok();
    }
    // Lets a held job run on to its normal end; without it a held call to segment() would never
    // return.
    void Stop() override { hold(false); }
    void hold(bool h) {
        {
            std::lock_guard l(mu_);
            held_ = h;
        }
        released_.notify_all();
    }
    int count() {
        std::lock_guard l(mu_);
        return calls_;
    }

private:
    std::mutex mu_;
    std::condition_variable released_;
    bool held_ = false;
    int calls_ = 0;
};

class HLSCacheTest : public ::testing::Test {
protected:
    // Renditions take as many bytes as the video's "size" here says.
    std::unique_ptr<transcoding::HLSCache> open(int64_t budget, std::chrono::seconds memory = 600s, int workers = 1,
                                                std::unique_ptr<storage::RenditionStore> shared = nullptr,
                                                const std::string& dir = "hls") {
        auto seg = std::make_unique<Segmenter>();
        // The cache takes ownership below, so the raw pointer is kept first. It is good only until
        // that cache is destroyed, and each open() points it at a new segmenter whose count starts
        // at 0.
        seg_ = seg.get();
        transcoding::HLSCache::Options opts{
            .dir = dir_.sub(dir), .budget = budget, .workers = workers, .nice = 0, .failure_memory = memory};
        return std::make_unique<transcoding::HLSCache>(
            std::move(opts), std::move(seg),
            [this](const std::string& hash, const std::string& path) -> util::Status {
                // Asked with count() because sizes_[hash] would add an unknown hash as a video of
                // 0 bytes, which fails for another reason.
                if (!sizes_.count(hash)) return util::Error("no such file");
                write_file(path, std::string(static_cast<std::size_t>(sizes_[hash]), 'v'));
                return util::ok();
            },
            std::move(shared));
    }
    // The first Get asks for the rendition and the later ones poll it, for at most 1000 x 5 ms,
    // about 5 seconds. On timeout the last answer is still pending, so the caller's check fails
    // rather than hangs.
    static Lookup settle(transcoding::HLSCache& c, const std::string& hash) {
        Lookup l;
        for (int i = 0; i < 1000 && (l = c.Get(hash)).state == Lookup::State::pending; ++i)
            std::this_thread::sleep_for(5ms);
        return l;
    }
    static std::string hash(char c) { return std::string(64, c); }

    TempDir dir_;
    std::map<std::string, int64_t> sizes_;
    Segmenter* seg_ = nullptr;
};

TEST_F(HLSCacheTest, LeastRecentlyUsedLeaveFirstAndARestartKeepsTheRest) {
    // Two renditions of 100 fit in 250 and a third does not; 400 does not fit even in an empty
    // cache.
    for (char c : {'a', 'b', 'c'}) sizes_[hash(c)] = 100;
    sizes_[hash('d')] = 400;
    auto cache = open(250);
    EXPECT_EQ(settle(*cache, hash('a')).state, Lookup::State::ready);
    EXPECT_EQ(settle(*cache, hash('b')).state, Lookup::State::ready);
    EXPECT_EQ(cache->Get(hash('a')).state, Lookup::State::ready);  // a is now the more recent
    const auto c = settle(*cache, hash('c'));
    ASSERT_EQ(c.state, Lookup::State::ready);
    EXPECT_EQ(c.folder, dir_.sub("hls/" + hash('c')));
    EXPECT_TRUE(fs::exists(c.folder + "/playlist.m3u8"));
    // 300 bytes would be over 250, so one had to go. b was made after a, but a was asked for
    // since.
    EXPECT_FALSE(fs::exists(dir_.sub("hls/" + hash('b')))) << "the least recently used stayed";
    EXPECT_TRUE(fs::exists(dir_.sub("hls/" + hash('a'))));
    EXPECT_EQ(cache->bytes(), 200);

    // Larger than the whole budget: refused, and nothing else is pushed out for it.
    const auto d = settle(*cache, hash('d'));
    ASSERT_EQ(d.state, Lookup::State::failed);
    EXPECT_TRUE(d.error.message().find("larger than the HLS cache") != std::string::npos) << d.error.message();
    EXPECT_FALSE(fs::exists(dir_.sub("hls/" + hash('d'))));
    EXPECT_EQ(cache->bytes(), 200);
    // Read before the reset, which destroys the segmenter seg_ points to.
    const int calls = seg_->count();
    cache.reset();

    // A restart finds the finished renditions and clears what an interrupted one left.
    fs::create_directories(dir_.sub("hls/.work/job-x"));
    write_file(dir_.sub("hls/.work/job-x/segment_0.m4s"), "half");
    fs::create_directories(dir_.sub("hls/" + hash('e')));
    write_file(dir_.sub("hls/" + hash('e') + "/segment_0.m4s"), "no playlist");
    cache = open(250);
    EXPECT_EQ(cache->bytes(), 200);
    EXPECT_EQ(cache->Get(hash('a')).state, Lookup::State::ready);
    EXPECT_EQ(cache->Get(hash('c')).state, Lookup::State::ready);
    // This is the new segmenter's count, so 0 means both answers came from the folders on disk.
    EXPECT_EQ(seg_->count(), 0) << "a kept rendition was made again (" << calls << " before)";
    EXPECT_FALSE(fs::exists(dir_.sub("hls/.work/job-x")));
    EXPECT_FALSE(fs::exists(dir_.sub("hls/" + hash('e'))));

    // A smaller budget at start removes the oldest first.
    cache.reset();
    // 200 bytes are kept on disk and 150 allowed, so one rendition of 100 has to go.
    cache = open(150);
    EXPECT_EQ(cache->bytes(), 100);
}

TEST_F(HLSCacheTest, OneJobPerVideoABoundedQueueAndRememberedFailures) {
    // 60 zeros and four digits make the 64 characters of a hash. All 110 have a size, so a refusal
    // below is due to the queue and not to a missing video.
    for (int i = 0; i < 110; ++i) sizes_[std::string(60, '0') + std::to_string(1000 + i)] = 50;
    sizes_[hash('e')] = 0;
    auto cache = open(1 << 20, 600s);
    seg_->hold(true);
    const std::string first = std::string(60, '0') + "1000";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(cache->Get(first).state, Lookup::State::pending);
    // Waits up to a second for the worker to take the first job. Were it still in the queue, it
    // would use one of the places counted below.
    for (int i = 0; i < 200 && seg_->count() == 0; ++i) std::this_thread::sleep_for(5ms);
    // One running, then kQueueCapacity waiting; the next is told the gateway is busy.
    for (std::size_t i = 1; i <= transcoding::HLSCache::kQueueCapacity; ++i)
        EXPECT_EQ(cache->Get(std::string(60, '0') + std::to_string(1000 + i)).state, Lookup::State::pending) << i;
    const auto busy = cache->Get(std::string(60, '0') + "1105");
    ASSERT_EQ(busy.state, Lookup::State::failed);
    EXPECT_EQ(busy.error.code(), util::Errc::busy);
    seg_->hold(false);
    EXPECT_EQ(settle(*cache, first).state, Lookup::State::ready);
    EXPECT_EQ(settle(*cache, std::string(60, '0') + "1100").state, Lookup::State::ready);
    // The held job and the 100 queued ones; the five Gets for the first video made one job and the
    // refused one made none.
    EXPECT_EQ(seg_->count(), 101) << "one job per video";

    // A failure is answered from memory until it is forgotten.
    const auto bad = settle(*cache, hash('e'));
    ASSERT_EQ(bad.state, Lookup::State::failed);
    EXPECT_EQ(bad.error.code(), util::Errc::invalid);
    EXPECT_EQ(cache->Get(hash('e')).state, Lookup::State::failed);
    EXPECT_EQ(seg_->count(), 102);
    // hash('f') has no size, so the read callback fails and the segmenter is not reached.
    const auto missing = settle(*cache, hash('f'));
    ASSERT_EQ(missing.state, Lookup::State::failed);
    EXPECT_EQ(missing.error.message(), "failed to read the stored video: no such file");

    cache.reset();
    cache = open(1 << 20, 1s);
    EXPECT_EQ(settle(*cache, hash('e')).state, Lookup::State::failed);
    EXPECT_EQ(cache->Get(hash('e')).state, Lookup::State::failed);
    // The new cache does not know the old failure: it tries once, then answers the second Get from
    // memory.
    EXPECT_EQ(seg_->count(), 1);
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(settle(*cache, hash('e')).state, Lookup::State::failed);
    EXPECT_EQ(seg_->count(), 2) << "a forgotten failure is tried again";
    EXPECT_EQ(cache->Get("not-a-hash").state, Lookup::State::failed);
}

TEST_F(HLSCacheTest, StopEndsRunningJobsAndRefusesNewOnes) {
    sizes_[hash('a')] = 50;
    sizes_[hash('b')] = 50;
    auto cache = open(1 << 20);
    seg_->hold(true);
    EXPECT_EQ(cache->Get(hash('a')).state, Lookup::State::pending);
    EXPECT_EQ(cache->Get(hash('b')).state, Lookup::State::pending);
    const auto before = std::chrono::steady_clock::now();
    cache->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    // hash('c') has no size either, so the busy code shows that the cache refused before it tried
    // to read.
    EXPECT_EQ(cache->Get(hash('c')).error.code(), util::Errc::busy);
    EXPECT_TRUE(testsupport::list_dir(dir_.sub("hls/.work")).empty());
}

// The object store of scale-out mode, as a map from key to bytes.
class SharedStore final : public storage::RenditionStore {
public:
    explicit SharedStore(std::map<std::string, std::string>& objects) : objects_(objects) {}
    util::Status Put(const std::string& hash, const std::string& folder) override {
        for (const auto& name : testsupport::list_dir(folder))
            if (name != transcoding::kPlaylistName)
                objects_[hash + "/" + name] = testsupport::read_file(folder + "/" + name);
        // The playlist goes last because Get() takes its presence as the sign of a whole
        // rendition.
        objects_[hash + "/" + transcoding::kPlaylistName] =
            testsupport::read_file(folder + "/" + transcoding::kPlaylistName);
        return util::ok();
    }
    util::Result<bool> Get(const std::string& hash, const std::string& folder) override {
        if (!objects_.count(hash + "/" + transcoding::kPlaylistName)) return false;
        // Skips the 64 characters of the hash and the slash, so 65 in all, to get the file's name.
        for (const auto& [key, data] : objects_)
            if (key.starts_with(hash + "/")) write_file(folder + "/" + key.substr(65), data);
        return true;
    }

private:
    std::map<std::string, std::string>& objects_;
};

// Two processes over one object store: the second takes the first's rendition.
TEST_F(HLSCacheTest, ARenditionInTheObjectStoreIsTakenNotMadeAgain) {
    sizes_[hash('a')] = 100;
    std::map<std::string, std::string> objects;
    // Each cache has a folder of its own, so the second can get the rendition only from objects or
    // by making it.
    auto first = open(1 << 20, 600s, 1, std::make_unique<SharedStore>(objects), "one");
    ASSERT_EQ(settle(*first, hash('a')).state, Lookup::State::ready);
    EXPECT_EQ(seg_->count(), 1);
    EXPECT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects.count(hash('a') + "/playlist.m3u8"), 1u);
    auto second = open(1 << 20, 600s, 1, std::make_unique<SharedStore>(objects), "two");
    const auto got = settle(*second, hash('a'));
    ASSERT_EQ(got.state, Lookup::State::ready);
    EXPECT_EQ(seg_->count(), 0) << "the second process ran the segmenter";
    EXPECT_EQ(testsupport::read_file(got.folder + "/segment_0.m4s"), std::string(92, 's'));
    EXPECT_EQ(second->bytes(), 100);
}

}  // namespace
