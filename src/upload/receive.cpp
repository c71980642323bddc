#include "upload/receive.h"

#include "crypto/hash.h"
#include "http/offload.h"
#include "upload/pipeline.h"

namespace upload {
namespace {

// Buffers one upload holds: with the staged store's head and flushes, well below 64 MiB.
constexpr std::size_t kSlots = 8;
constexpr std::size_t kSlotSize = 1 << 20;
constexpr int kCommitAttempts = 3;

// What the stages of one upload write; shared with them, so that it lives until the last has
// returned whichever way the upload ends.
struct State {
    State(std::shared_ptr<storage::Backend> b, const Options& o)
        : store(std::move(b)), ingest(*store, o.shape, o.blob_threshold) {
        for (int64_t len : o.piece_lengths) pieces.emplace_back(len);
    }
    std::shared_ptr<storage::Backend> store;
    storage::Ingest ingest;
    crypto::Hasher whole{crypto::Hasher::Kind::sha256};
    std::vector<torrent::PieceHasher> pieces;
};

Failure storage_failure(const util::Error& e) {
    return e.code() == util::Errc::unavailable ? Failure::unavailable : Failure::storage;
}

Received failed(Failure f, std::string detail) {
    Received r;
    r.failure = f;
    r.detail = std::move(detail);
    return r;
}

std::vector<Pipeline::Stage> stages_of(const std::shared_ptr<State>& st) {
    std::vector<Pipeline::Stage> stages{
        [st](std::string_view b) {
            st->whole.update(b);
            return util::ok();
        },
        [st](std::string_view b) { return st->ingest.hash(b); },
        [st](std::string_view b) { return st->ingest.stage(b); },
    };
    if (!st->pieces.empty())
        stages.emplace_back([st](std::string_view b) {
            for (auto& p : st->pieces) p.update(b);
            return util::ok();
        });
    return stages;
}

// Reads the source into the pipeline's buffers until it ends; the failure that stopped it.
http::Task<Received> feed(Pipeline& pipe, const Source& source, int64_t max_size, int64_t& total) {
    for (bool ended = false; !ended;) {
        std::span<char> buf = co_await pipe.acquire();
        if (buf.empty()) co_return Received{};  // a stage failed: finish() tells which way
        std::size_t filled = 0;
        while (filled < buf.size()) {
            auto n = co_await source(buf.data() + filled, buf.size() - filled);
            if (!n) co_return failed(Failure::body, n.error().message());
            if (*n == 0) {
                ended = true;
                break;
            }
            filled += *n;
            total += static_cast<int64_t>(*n);
            if (total > max_size) co_return failed(Failure::too_large, "");
        }
        pipe.submit(filled);
    }
    co_return Received{};
}

http::Task<Received> receive(Pipeline& pipe, const std::shared_ptr<State>& st, const Source& source,
                             const Options& options) {
    int64_t total = 0;
    Received fed = co_await feed(pipe, source, options.max_size, total);
    if (fed.failure != Failure::none) pipe.cancel(util::Error(fed.detail));
    auto stages = co_await pipe.finish();
    if (fed.failure != Failure::none) co_return fed;
    if (!stages) {
        if (stages.error().code() == util::Errc::busy) co_return failed(Failure::busy, stages.error().message());
        co_return failed(storage_failure(stages.error()), stages.error().message());
    }
    if (total == 0) co_return failed(Failure::empty, "");

    // The hash, the decision and the commit are blocking: the pool's. Named, as GCC 12
    // destroys a temporary with captures in a co_await expression twice.
    // It holds no reference to the state: the worker lets go of its task only after the
    // coroutine has resumed, and what was staged must go before the upload answers.
    auto work = [st = st.get(), &options]() -> Received {
        Received r;
        r.sha256 = st->whole.final_hex();
        if (options.accept && !options.accept(r.sha256)) {
            r.failure = Failure::not_accepted;
            return r;
        }
        for (auto& p : st->pieces) r.pieces.push_back(p.finish());
        for (int attempt = 0; attempt < kCommitAttempts; ++attempt) {
            auto committed = st->ingest.commit(r.sha256, options.file);
            if (!committed) {
                r.failure = storage_failure(committed.error());
                r.detail = committed.error().message();
                return r;
            }
            r.file = std::move(*committed);
            r.whole = st->ingest.whole();
            r.stored_before = st->ingest.stored_before();
            if (!options.committed || options.committed(r)) return r;
            // Only the record of content stored before can go while this upload describes it:
            // its own staged copy is still there to commit.
            if (!r.stored_before) break;
        }
        r.failure = Failure::deleted;
        r.detail = "it was deleted while it was being stored";
        return r;
    };
    auto done = co_await http::offload(std::move(work));
    if (!done) co_return failed(Failure::busy, "the blocking pool is full");
    co_return std::move(*done);
}

}  // namespace

http::Task<Received> receive(std::shared_ptr<storage::Backend> store, Source source, Options options) {
    auto st = std::make_shared<State>(std::move(store), options);
    auto pipe = Pipeline::make(stages_of(st), kSlots, kSlotSize);
    Received r = co_await receive(*pipe, st, source, options);
    // What the upload staged and did not publish goes before it answers, on the pool: removing
    // files and waiting for flushes still running are blocking.
    auto drop = [&pipe, &st] {
        pipe.reset();
        st.reset();
        return true;
    };
    auto released = co_await http::offload(std::move(drop));
    (void)released;  // a full pool leaves it to this frame, on this thread
    co_return r;
}

}  // namespace upload
