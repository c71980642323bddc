/*
 * Answers each request either from a body joined in memory or by walking the chunk files, with the
 * chunk list look-ups and joins run through http::offload. ServeBlob routes by recorded size;
 * serve_cached turns to serve_streamed when it gets no join slot or cache room. Both paths let
 * begin_content_reply write the status and choose the bytes to send. Errors are returned only
 * before that point; afterwards the result is ok however the body ended.
 */
#include "proxy/smart_proxy.h"

#include <algorithm>

#include "http/offload.h"
#include "log/log.h"
#include "proxy/reply.h"

namespace proxy {
namespace {

// Opening a chunk file (or the local copy of a remote one) touches neither the database nor
// the network, so it is done here; a remote chunk without a copy is fetched on the pool.
// std::nullopt when it cannot be opened (or the pool is full).
http::Task<std::optional<std::unique_ptr<storage::ContentSource>>> open_chunk(storage::Backend& store,
                                                                              const std::string& chunk_hash) {
    using Opened = std::optional<std::unique_ptr<storage::ContentSource>>;
    if (store.content_is_remote()) {
        if (auto local = store.open_local_chunk(chunk_hash)) co_return local;
        auto fetched = co_await http::offload([&] { return store.open_chunk(chunk_hash); });
        // Three layers to test: the pool refused the work, the store reported an error, or it
        // returned no source.
        if (!fetched || !*fetched || !**fetched) co_return Opened{};
        co_return std::move(***fetched);
    }
    auto f = store.open_chunk(chunk_hash);
    if (!f || !*f) co_return Opened{};
    co_return std::move(**f);
}

}  // namespace

ProxyLimits limits_from_config(const config::ProxyConfig& cfg) {
    // Starts from the defaults, so a zero or negative setting leaves its field alone; max_joins is
    // not read from the configuration and stays at 4.
    ProxyLimits l;
    if (cfg.cache_size > 0) l.cache_entries = static_cast<std::size_t>(cfg.cache_size);
    if (cfg.cache_max_bytes > 0) l.cache_max_bytes = cfg.cache_max_bytes;
    if (cfg.cache_max_age > std::chrono::nanoseconds::zero())
        l.cache_max_age = std::chrono::duration_cast<std::chrono::steady_clock::duration>(cfg.cache_max_age);
    if (cfg.stream_threshold > 0) l.stream_threshold = cfg.stream_threshold;
    return l;
}

SmartProxy::SmartProxy(std::shared_ptr<storage::Backend> storage, ProxyLimits limits, LRUCache::Clock clock)
    : storage_(std::move(storage)), limits_(limits),
      cache_(
          {.max_entries = limits.cache_entries, .max_bytes = limits.cache_max_bytes, .max_age = limits.cache_max_age},
          blob_bytes(), std::move(clock)) {}

std::unique_ptr<SmartProxy> NewSmartProxy(std::shared_ptr<storage::Backend> storage, const config::Config& cfg) {
    return std::make_unique<SmartProxy>(std::move(storage), limits_from_config(cfg.proxy));
}

http::Task<util::Status> SmartProxy::ServeBlob(http::ResponseWriter& w, const http::Request& req,
                                               const storage::FileMetadata& m) {
    if (m.StorageType != storage::kStorageTorrent)
        co_return util::Error("hash " + m.Hash + " is not a chunked file (storage type: " + m.StorageType + ")");
    // A file of exactly the threshold is still joined: with the default, 16777216 bytes go to the
    // cache path and 16777217 are streamed.
    if (m.Size > limits_.stream_threshold) co_return co_await serve_streamed(w, req, m);
    co_return co_await serve_cached(w, req, m);
}

http::Task<util::Status> SmartProxy::serve_cached(http::ResponseWriter& w, const http::Request& req,
                                                  const storage::FileMetadata& m) {
    // This shared pointer keeps the bytes alive across the suspensions below, even if the entry is
    // evicted meanwhile.
    std::shared_ptr<const CachedBlob> blob = cache_.get(m.Hash);
    const bool hit = blob != nullptr;
    if (hit) {
        logx::logf("Serving cached reassembled file for hash: {}", m.Hash);
    } else {
        // The headers need only the chunk sizes, so a HEAD miss does not pay for a join.
        if (req.method == "HEAD") co_return co_await serve_streamed(w, req, m);
        // Gives the slot back on every way out of this block, errors included; for a joined file
        // that is before the body is sent.
        struct JoinSlot {
            std::atomic<int>& n;
            ~JoinSlot() { n.fetch_sub(1); }
        };
        // fetch_add returns the count before this request: with max_joins at 4, a fifth request
        // sees 4, undoes its own increment by hand as no guard exists yet, and streams.
        if (joins_.fetch_add(1) >= limits_.max_joins) {
            joins_.fetch_sub(1);
            co_return co_await serve_streamed(w, req, m);
        }
        JoinSlot slot{joins_};
        // The join's bytes are the cache's from the start; without room for them the file is
        // streamed instead.
        auto room = cache_.reserve(std::clamp<int64_t>(m.Size, 0, limits_.stream_threshold));
        if (!room) co_return co_await serve_streamed(w, req, m);
        // Capturing m by reference works because this coroutine stays suspended until the join is
        // done; the caller must keep m alive that long.
        auto work = [this, &m] { return reassemble(m); };
        auto joined = co_await http::offload(std::move(work));
        // The outer failure is the pool refusing the work, the inner one is the error from
        // reassemble.
        if (!joined) co_return util::Error(util::Errc::busy, "server busy");
        if (!*joined) co_return joined->error();
        auto fresh = std::make_shared<CachedBlob>();
        fresh->Data = std::move(**joined);
        fresh->MimeType = m.ContentType;
        fresh->Size = m.Size;
        fresh->Hash = m.Hash;
        // Use the pointer that put returns from here on, as fresh has been moved away.
        blob = cache_.put(m.Hash, std::move(fresh), std::move(*room));
    }
    set_blob_headers(w, blob->MimeType);
    if (hit) w.header().set("X-Proxy-Cache", "HIT");
    // The length comes from the joined data, not from m.Size, so Content-Length matches the body
    // even if the record is off.
    auto span = begin_content_reply(w, req, static_cast<int64_t>(blob->Data.size()), m.Hash);
    if (span && req.method != "HEAD") {
        const auto from = static_cast<std::size_t>(span->offset);
        const auto n = static_cast<std::size_t>(span->length);
        // In slices, so the connection never holds a second copy of the whole file.
        constexpr std::size_t kSlice = 256 * 1024;
        // A span of 600 KiB goes out as 256, 256 and 88 KiB. A failed send ends the loop, but the
        // status is already out, so no error is returned.
        for (std::size_t at = 0; at < n; at += kSlice) {
            const std::string_view part = std::string_view(blob->Data).substr(from + at, std::min(kSlice, n - at));
            if (!co_await http::send(w, part)) break;
        }
    }
    if (!hit) logx::logf("Successfully served reassembled file for hash: {} ({} bytes)", m.Hash, blob->Data.size());
    co_return util::ok();
}

// Blocks on the store for the hash list and then for each chunk, so serve_cached runs it on the
// pool. Chunks are appended in the order of the list, and any failure discards what was joined so
// far.
util::Result<std::string> SmartProxy::reassemble(const storage::FileMetadata& m) {
    auto hashes = storage_->GetChunkHashes(m.Hash);
    if (!hashes) return util::Error("error getting chunk hashes for " + m.Hash + ": " + hashes.error().message());
    if (hashes->empty()) return util::Error("no chunks found for file " + m.Hash);
    logx::logf("Found chunked file for hash {}, reassembling {} chunks", m.Hash, hashes->size());
    std::string out;
    // Clamped because the size comes from a record: a negative value would turn into a huge one in
    // the cast.
    out.reserve(static_cast<std::size_t>(std::clamp<int64_t>(m.Size, 0, limits_.stream_threshold)));
    for (std::size_t i = 0; i < hashes->size(); ++i) {
        const std::string& ch = (*hashes)[i];
        auto data = storage_->GetChunkData(ch);
        if (!data)
            return util::Error("error reassembling file " + m.Hash + ": error getting chunk " + std::to_string(i) +
                               " (" + ch + "): " + data.error().message());
        // The read succeeded but found no such chunk, which is reported apart from a store error.
        if (!*data)
            return util::Error("error reassembling file " + m.Hash + ": chunk " + std::to_string(i) + " (" + ch +
                               ") not found");
        // A record that understates the chunks must not let a file past the threshold in.
        if (static_cast<int64_t>(out.size() + (*data)->size()) > limits_.stream_threshold)
            return util::Error("error reassembling file " + m.Hash + ": larger than its record");
        out += **data;
    }
    return out;
}

http::Task<util::Status> SmartProxy::serve_streamed(http::ResponseWriter& w, const http::Request& req,
                                                    const storage::FileMetadata& m) {
    auto work = [this, &m] { return storage_->GetFileChunks(m.Hash); };
    auto chunks = co_await http::offload(std::move(work));
    if (!chunks) co_return util::Error(util::Errc::busy, "server busy");
    if (!*chunks) co_return util::Error("error getting chunk hashes for " + m.Hash + ": " + chunks->error().message());
    // Refers into chunks, which lives in this coroutine's frame until the body has been sent.
    const auto& list = **chunks;
    if (list.empty()) co_return util::Error("no chunks found for file " + m.Hash);
    // The length announced is the sum of the chunk records rather than m.Size, so it agrees with
    // the records that send_chunk_range walks.
    int64_t total = 0;
    for (const auto& c : list) total += c.Size;
    // A missing first chunk is the common failure (a damaged store); found before the status.
    if (auto first = co_await open_chunk(*storage_, list.front().ChunkHash); !first || !*first)
        co_return util::Error("chunk 0 (" + list.front().ChunkHash + ") not found");
    logx::logf("Streaming chunked file {} ({} chunks, {} bytes)", m.Hash, list.size(), total);
    set_blob_headers(w, m.ContentType);
    auto span = begin_content_reply(w, req, total, m.Hash);
    if (span && req.method != "HEAD") {
        // The status and Content-Length are out by now, so a failure can only be logged.
        if (!co_await send_chunk_range(*storage_, w, list, span->offset, span->length))
            logx::logf("Streaming of chunked file {} ended early", logx::short_id(m.Hash));
    }
    co_return util::ok();
}

http::Task<bool> send_chunk_range(storage::Backend& store, http::ResponseWriter& w,
                                  const std::vector<storage::ChunkInfo>& chunks, int64_t offset, int64_t length) {
    // at is the next file position to send and end the position after the last. With chunks of 100
    // bytes, offset 150 and length 100, chunk 0 is skipped, chunk 1 gives 50 bytes from its
    // position 50, chunk 2 gives 50 from its start, and chunk 3 ends the loop.
    const int64_t end = offset + length;
    int64_t at = offset;
    for (const auto& c : chunks) {
        const int64_t chunk_end = c.Offset + c.Size;
        // Skips chunks that lie wholly before the range, and empty ones too.
        if (chunk_end <= at) continue;
        if (c.Offset >= end) break;
        if (c.Offset > at) co_return false;  // a hole in the chunk records
        const int64_t take = std::min(end, chunk_end) - at;
        auto f = co_await open_chunk(store, c.ChunkHash);
        // send_file needs a real file descriptor, so a source without one counts as a failure. f
        // stays in scope until the send has finished.
        if (!f || !*f || (*f)->native_fd() < 0) co_return false;
        if (!co_await w.send_file((*f)->native_fd(), at - c.Offset, take)) co_return false;
        at += take;
    }
    // False when the records run out before the range does; an empty range sends nothing and is
    // true.
    co_return at == end;
}

}  // namespace proxy
