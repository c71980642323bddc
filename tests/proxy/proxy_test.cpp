// The chunked-file proxy: its limits, and chunked files served from memory or streamed from the
// chunk files, whole and by range.
#include <gtest/gtest.h>

#include <filesystem>

#include "fs_fixtures.h"
#include "http_fakes.h"
#include "proxy/smart_proxy.h"
#include "storage/storage.h"

namespace {

using namespace std::chrono_literals;

// A default-constructed configuration must give working limits: 100 files, 256 MiB (256 << 20
// bytes) and one hour for the cache, and streaming from 16 MiB.
TEST(ProxyLimits, DefaultsForUnsetValues) {
    auto l = proxy::limits_from_config(config::ProxyConfig{});
    EXPECT_EQ(l.cache_entries, 100u);
    EXPECT_EQ(l.cache_max_bytes, 256 << 20);
    EXPECT_EQ(l.cache_max_age, std::chrono::steady_clock::duration(1h));
    EXPECT_EQ(l.stream_threshold, 16 << 20);
}

// Gives each test its own backend in a temporary directory, with chunks of 64 bytes so that small
// files already span several.
class SmartProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto b = storage::NewBackend(dir_.sub("meta.db"), dir_.sub("chunks"), dir_.sub("blobs"), 64, config::Config{});
        ASSERT_TRUE(b.ok()) << b.error().message();
        store_ = *b;
    }
    // Stores without an owner, as a chunked file or, with blob set, as one whole piece that the
    // proxy must refuse.
    storage::FileMetadata store(const std::string& data, bool blob = false) {
        testsupport::StringBody body(data);
        auto r = blob ? store_->StoreBlobAsFileWithOwner(body, "f", "video/mp4", "", "public")
                      : store_->StoreFileWithOwner(body, "f", "video/mp4", "", "public");
        EXPECT_TRUE(r.ok());
        return *r;
    }
    // Keeps the returned status beside what was written, since a failure must be visible in the
    // first and leave no trace in the second.
    struct Out {
        util::Status status;
        testsupport::Recorder w;
    };
    std::unique_ptr<Out> serve(proxy::SmartProxy& p, const storage::FileMetadata& m, std::string range = "",
                               std::string method = "GET") {
        auto out = std::make_unique<Out>();
        http::Request req;
        req.method = method;
        if (!range.empty()) req.headers.set("Range", range);
        out->status = testsupport::run(p.ServeBlob(out->w, req, m));
        return out;
    }
    testsupport::TempDir dir_;
    std::shared_ptr<storage::Backend> store_;
};

// The same requests must get the same bytes whichever way the file is served. 1000 bytes lie under
// the 4096 threshold and are joined in memory, lie over 100 and are streamed, and are streamed as
// well when no join is allowed. The file has 15 full chunks and a last one of 40 bytes.
TEST_F(SmartProxyTest, SmallFilesAreJoinedOnceAndLargeOnesStreamedUncached) {
    const std::string data = testsupport::pattern(1000, 4);
    const auto m = store(data);
    const struct {
        const char* name;
        int64_t threshold;
        int max_joins = 4;
        bool cached = false;
    } modes[] = {
        {"joined and cached", 4096, 4, true}, {"streamed", 100}, {"streamed while the joins are taken", 4096, 0}};
    for (const auto& mode : modes) {
        proxy::SmartProxy p(store_, {.max_joins = mode.max_joins, .stream_threshold = mode.threshold});
        EXPECT_EQ(serve(p, m, "", "HEAD")->w.sent.get("Content-Length"), "1000") << mode.name;
        EXPECT_EQ(p.cache().size(), 0u) << mode.name << ": a HEAD joins nothing";
        // The last four check the edges of a 1000-byte file: its first byte, its last byte at
        // offset 999, an end past the file that is cut to 10 bytes, and a start equal to the size,
        // which is unsatisfiable. That 416 is still an ordinary answer with an ok status.
        const struct {
            std::string range;
            int status;
            std::string body;
        } cases[] = {
            {"", 200, data},
            {"bytes=60-69", 206, data.substr(60, 10)},  // across a chunk boundary
            {"bytes=63-64", 206, data.substr(63, 2)},
            {"bytes=128-255", 206, data.substr(128, 128)},  // exactly two chunks
            {"bytes=0-0", 206, data.substr(0, 1)},
            {"bytes=-1", 206, data.substr(999)},
            {"bytes=990-5000", 206, data.substr(990)},
            {"bytes=1000-", 416, ""},
        };
        for (const auto& c : cases) {
            auto r = serve(p, m, c.range);
            ASSERT_TRUE(r->status.ok()) << mode.name << " " << c.range << ": " << r->status.error().message();
            EXPECT_EQ(r->w.code, c.status) << mode.name << " " << c.range;
            EXPECT_EQ(r->w.body, c.body) << mode.name << " " << c.range;
            EXPECT_EQ(r->w.sent.get("Content-Type"), "video/mp4");
        }
        EXPECT_EQ(p.cache().size(), mode.cached ? 1u : 0u) << mode.name;
        // By now the file has been requested several times, so a cached copy must be in use; the
        // streaming modes never set the header.
        EXPECT_EQ(serve(p, m)->w.sent.has("X-Proxy-Cache"), mode.cached) << mode.name;
        EXPECT_EQ(serve(p, m, "", "HEAD")->w.body, "") << mode.name;
    }
}

TEST_F(SmartProxyTest, BrokenOrWrongFilesFailBeforeAnythingIsWritten) {
    const auto chunked = store(testsupport::pattern(300, 8));
    const auto whole = store(testsupport::pattern(300, 9), true);
    proxy::SmartProxy p(store_, {});
    auto r = serve(p, whole);
    ASSERT_FALSE(r->status.ok());
    EXPECT_EQ(r->status.error().message(), "hash " + whole.Hash + " is not a chunked file (storage type: blob)");
    EXPECT_FALSE(r->w.header_written());

    auto chunks = store_->GetFileChunks(chunked.Hash);
    ASSERT_TRUE(chunks.ok());
    // Only the file on disk goes; the chunk's row stays, so the gap shows up when the chunk is
    // opened.
    std::filesystem::remove(dir_.sub("chunks/" + (*chunks)[0].ChunkHash));
    // 300 bytes are joined under the first threshold and streamed under the second. Both ways must
    // notice the gap before the header is out, while an error can still be reported properly.
    for (int64_t threshold : {int64_t{4096}, int64_t{100}}) {
        proxy::SmartProxy q(store_, {.stream_threshold = threshold});
        auto broken = serve(q, chunked);
        ASSERT_FALSE(broken->status.ok());
        EXPECT_NE(broken->status.error().message().find("chunk 0 (" + (*chunks)[0].ChunkHash + ") not found"),
                  std::string::npos)
            << broken->status.error().message();
        EXPECT_FALSE(broken->w.header_written());
        EXPECT_EQ(q.cache().size(), 0u);
    }
}

// Two files of 1000 bytes exceed 1500, so caching b pushes out a. The order of the last two
// requests matters: asking for a first would evict b and lose the expected hit.
TEST_F(SmartProxyTest, CacheHoldsNoMoreBytesThanItsLimit) {
    const auto a = store(testsupport::pattern(1000, 1));
    const auto b = store(testsupport::pattern(1000, 2));
    proxy::SmartProxy p(store_, {.cache_max_bytes = 1500});
    EXPECT_EQ(serve(p, a)->w.code, 200);
    EXPECT_EQ(serve(p, b)->w.code, 200);
    EXPECT_EQ(p.cache().size(), 1u);
    EXPECT_LE(p.cache().bytes(), 1500);
    EXPECT_EQ(serve(p, b)->w.sent.get("X-Proxy-Cache"), "HIT");
    EXPECT_FALSE(serve(p, a)->w.sent.has("X-Proxy-Cache"));
}

}  // namespace
