// A range of a chunked file read as one source from a store across the network. Opening a
// chunk there costs a round trip and its first bytes another, so the source opens the chunks
// after the one being read ahead of time on the I/O pool, each told the part of it that will
// be read so that its first window is on its way too. At most kAheadBytes of chunks are open
// ahead, each holding at most two read windows.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "storage/io_pool.h"
#include "storage/storage.h"

namespace storage {
namespace {

// Bytes of the chunks after the one being read that are opened and fetched ahead; at least
// one chunk.
constexpr int64_t kAheadBytes = 8 << 20;

struct Piece {
    std::string hash;
    int64_t from = 0;    // offset in the chunk
    int64_t length = 0;  // bytes of the chunk in the range
    int64_t start = 0;   // offset of its first byte in the range
    int64_t size = 0;    // of the whole chunk, as its record has it
};

// A chunk being opened on the pool.
struct Opening {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, cancelled = false, done = false;
    util::Result<std::optional<std::unique_ptr<ContentSource>>> source =
        std::optional<std::unique_ptr<ContentSource>>{};
};

class ChunkRangeSource final : public ContentSource {
public:
    ChunkRangeSource(ContentStore& store, IoPool& pool, std::vector<Piece> pieces, int64_t size)
        : ContentSource(size), store_(store), pool_(pool), pieces_(std::move(pieces)), open_(pieces_.size()),
          sources_(pieces_.size()) {
        std::lock_guard lock(mu_);
        open_ahead(0);
    }
    ~ChunkRangeSource() override {
        // The store outlives the source, not necessarily its tasks.
        for (auto& o : open_)
            if (o) settle(*o);
    }
    ChunkRangeSource(const ChunkRangeSource&) = delete;
    ChunkRangeSource& operator=(const ChunkRangeSource&) = delete;

    util::Result<std::size_t> read_at(char* buf, std::size_t n, int64_t offset) override {
        if (offset >= size() || n == 0) return std::size_t{0};
        std::lock_guard lock(mu_);
        std::size_t done = 0;
        while (done < n && offset + static_cast<int64_t>(done) < size()) {
            auto place = locate(offset + static_cast<int64_t>(done));
            if (!place) return place.error();
            const Piece& p = *place->piece;
            const auto want = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(n - done), place->left));
            auto got = place->source->read_at(buf + done, want, place->at);
            if (!got) return util::wrap("failed to read chunk " + p.hash, got.error());
            if (*got == 0) return util::Error("chunk " + p.hash + " is shorter than its record");
            done += *got;
        }
        return done;
    }

    // The piece holding offset opened (fetched first when its store must), and where the
    // bytes lie in its local file when it has one.
    util::Result<LocalSpan> local_span(int64_t offset, int64_t length) override {
        if (offset >= size() || length <= 0) return LocalSpan{};
        std::lock_guard lock(mu_);
        auto place = locate(offset);
        if (!place) return place.error();
        auto span = place->source->local_span(place->at, std::min(length, place->left));
        if (!span) return util::wrap("failed to read chunk " + place->piece->hash, span.error());
        return span;
    }

private:
    // Where a byte of the range lies: its chunk, opened, the offset in it and the bytes of the
    // range left in it from there.
    struct Place {
        const Piece* piece;
        ContentSource* source;
        int64_t at;
        int64_t left;
    };
    // The chunk holding offset opened, and the ones after it opening ahead; with mu_ held.
    util::Result<Place> locate(int64_t offset) {
        auto it = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                                   [](int64_t v, const Piece& p) { return v < p.start; });
        const auto i = static_cast<std::size_t>(it - pieces_.begin()) - 1;
        const Piece& p = pieces_[i];
        auto source = opened(i);
        if (!source) return source.error();
        open_ahead(i + 1);
        const int64_t into = offset - p.start;
        return Place{&p, *source, p.from + into, p.length - into};
    }

    // The source of piece i: from its open ahead when that has started, else opened here.
    // Pieces before i are closed.
    util::Result<ContentSource*> opened(std::size_t i) {
        for (; low_ < i; ++low_) {
            if (open_[low_]) settle(*open_[low_]);
            open_[low_].reset();
            sources_[low_].reset();
        }
        if (sources_[i]) return sources_[i].get();
        util::Result<std::optional<std::unique_ptr<ContentSource>>> got =
            std::optional<std::unique_ptr<ContentSource>>{};
        bool have = false;
        if (auto o = std::move(open_[i])) {
            settle(*o);
            std::lock_guard lock(o->mu);
            if (o->done) {
                got = std::move(o->source);
                have = true;
            }
        }
        if (!have) {
            got = store_.open_sized(ContentKind::chunk, pieces_[i].hash, pieces_[i].size);
            if (got && *got) (**got)->will_read(pieces_[i].from, pieces_[i].length);
        }
        if (!got) return util::wrap("failed to read chunk " + pieces_[i].hash, got.error());
        if (!*got) return util::Error("chunk not found: " + pieces_[i].hash);
        sources_[i] = std::move(**got);
        return sources_[i].get();
    }

    // Starts opening the pieces from `from` on, up to kAheadBytes of them, that are neither
    // open nor opening.
    void open_ahead(std::size_t from) {
        int64_t ahead = 0;
        for (std::size_t i = from; i < pieces_.size() && (i == from || ahead < kAheadBytes); ++i) {
            ahead += pieces_[i].length;
            if (open_[i] || sources_[i]) continue;
            auto o = std::make_shared<Opening>();
            open_[i] = o;
            pool_.post([o, &store = store_, p = pieces_[i]] {
                {
                    std::lock_guard lock(o->mu);
                    if (o->cancelled) return;
                    o->started = true;
                }
                auto got = store.open_sized(ContentKind::chunk, p.hash, p.size);
                if (got && *got) (**got)->will_read(p.from, p.length);
                std::lock_guard lock(o->mu);
                o->source = std::move(got);
                o->done = true;
                o->cv.notify_all();
            });
        }
    }

    // Drops an open still queued (opening here is no slower), or waits for one under way.
    static void settle(Opening& o) {
        std::unique_lock lock(o.mu);
        if (!o.started) o.cancelled = true;
        o.cv.wait(lock, [&] { return o.done || o.cancelled; });
    }

    ContentStore& store_;
    IoPool& pool_;
    const std::vector<Piece> pieces_;
    std::mutex mu_;
    std::vector<std::shared_ptr<Opening>> open_;           // by piece: opens on the pool
    std::vector<std::unique_ptr<ContentSource>> sources_;  // by piece: open chunks
    std::size_t low_ = 0;                                  // pieces before it are closed
};

}  // namespace

std::unique_ptr<ContentSource> Backend::open_chunk_range(std::vector<ChunkRef> chunks, int64_t offset, int64_t length) {
    std::vector<Piece> pieces;
    std::vector<std::string> hashes;
    int64_t chunk_start = 0, size = 0;
    for (auto& c : chunks) {
        const int64_t from = std::max(offset, chunk_start), to = std::min(offset + length, chunk_start + c.Size);
        if (from < to) {
            if (defer_removal_) hashes.push_back(c.Hash);
            pieces.push_back({std::move(c.Hash), from - chunk_start, to - from, size, c.Size});
            size += to - from;
        }
        chunk_start += c.Size;
    }
    return held(ContentKind::chunk, std::move(hashes),
                std::make_unique<ChunkRangeSource>(*content_, *io_, std::move(pieces), size));
}

}  // namespace storage
