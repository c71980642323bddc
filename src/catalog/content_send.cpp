#include "catalog/content_send.h"

#include <algorithm>
#include <memory>

#include "http/offload.h"

namespace catalog {
namespace {

// Bounds the buffer of one copying send: 600 KiB goes out as slices of 256, 256 and 88 KiB.
constexpr std::size_t kCopySlice = 256 * 1024;

// Sends take bytes of source from offset: zero-copy when the store has a local file, else
// with each stretch the source has in a local file (a copy it fetches first) sent zero-copy and
// the rest read in slices, both found on the blocking pool. False when the client left or the
// pool was full.
http::Task<bool> send_source(http::ResponseWriter& w, storage::ContentSource& source, int64_t offset, int64_t take) {
    if (source.native_fd() >= 0) co_return co_await w.send_file(source.native_fd(), offset, take);
    source.will_read(offset, take);
    std::string buf;
    // A source with no local file for one stretch has none for the others either.
    bool spans = true;
    while (take > 0) {
        if (spans) {
            auto span = co_await http::offload([&] { return source.local_span(offset, take); });
            if (!span || !*span) co_return false;
            const auto& s = **span;
            spans = s.fd >= 0 && s.length > 0;
            if (spans) {
                if (!co_await w.send_file(s.fd, s.offset, s.length)) co_return false;
                offset += s.length;
                take -= s.length;
                continue;
            }
        }
        buf.resize(static_cast<std::size_t>(std::min<int64_t>(take, kCopySlice)));
        auto read = [&] { return source.read_at(buf.data(), buf.size(), offset); };
        auto n = co_await http::offload(read);
        if (!n || !*n || **n == 0) co_return false;
        w.write(std::string_view(buf.data(), **n));
        if (!co_await w.flush()) co_return false;
        offset += static_cast<int64_t>(**n);
        take -= static_cast<int64_t>(**n);
    }
    co_return true;
}

}  // namespace

namespace {

using Sent = std::optional<util::Result<int64_t>>;

// The blob of a file opened on the blocking pool; empty when the pool is full.
http::Task<std::optional<util::Result<std::unique_ptr<storage::ContentSource>>>> open_blob(storage::Backend& store,
                                                                                           const std::string& hash) {
    using Out = util::Result<std::unique_ptr<storage::ContentSource>>;
    auto blob = co_await http::offload([&] { return store.GetBlobData(hash); });
    if (!blob) co_return std::nullopt;
    if (!*blob) co_return Out((*blob).error());
    if (!**blob) co_return Out(util::Error("blob not found: " + hash));
    co_return Out(std::move((**blob)->reader));
}

// The rest of the range from the first chunk this process has no local copy of: one source
// over those chunks, opening and fetching them ahead; it does no I/O on the connection's thread.
http::Task<Sent> send_remote_chunks(storage::Backend& store, http::ResponseWriter& w, const FileRecord& m,
                                    int64_t offset, int64_t length) {
    std::vector<storage::Backend::ChunkRef> refs;
    for (const auto& c : m.Chunks) refs.push_back({c.ChunkHash, c.Size});
    auto source = store.open_chunk_range(std::move(refs), offset, length);
    const int64_t take = source->size();
    if (take > 0 && !co_await send_source(w, *source, 0, take)) co_return Sent(int64_t{0});
    co_return Sent(take);
}

http::Task<Sent> send_chunks(storage::Backend& store, http::ResponseWriter& w, const FileRecord& m, int64_t offset,
                             int64_t length) {
    const bool remote = store.content_is_remote();
    int64_t done = 0;
    int64_t chunk_start = 0;
    for (const auto& c : m.Chunks) {
        const int64_t chunk_end = chunk_start + c.Size;
        const int64_t from = std::max(offset + done, chunk_start);
        const int64_t to = std::min(offset + length, chunk_end);
        if (from < to) {
            // Opening a chunk file (or a local copy of a remote one) touches neither the
            // database nor the network: it is done here rather than with a round trip through
            // the blocking pool per chunk.
            std::optional<std::unique_ptr<storage::ContentSource>> f;
            if (remote) {
                f = store.open_local_chunk(c.ChunkHash);
                if (!f) {
                    auto rest = co_await send_remote_chunks(store, w, m, offset + done, length - done);
                    if (rest && *rest) **rest += done;
                    co_return rest;
                }
            } else {
                auto opened = store.open_chunk(c.ChunkHash);
                if (!opened) co_return Sent(opened.error());
                if (!*opened) co_return Sent(util::Error("blob not found: " + c.ChunkHash));
                f = std::move(*opened);
            }
            auto& reader = **f;
            const int64_t take = std::min(to - from, std::max<int64_t>(0, reader.size() - (from - chunk_start)));
            if (take > 0 && !co_await send_source(w, reader, from - chunk_start, take)) co_return Sent(done);
            done += take;
            if (take < to - from) co_return Sent(done);  // the chunk is shorter than its record
        }
        chunk_start = chunk_end;
        if (done >= length) break;
    }
    co_return Sent(done);
}

}  // namespace

std::string file_e_tag(const std::string& file_hash) { return "\"" + file_hash + "\""; }

http::Task<Sent> send_file_range(http::ResponseWriter& w, const storage::ContentSource& f, int64_t offset,
                                 int64_t length) {
    const int64_t take = std::min(length, std::max<int64_t>(0, f.size() - offset));
    if (take <= 0) co_return Sent(int64_t{0});
    if (!co_await send_source(w, const_cast<storage::ContentSource&>(f), offset, take)) co_return Sent(int64_t{0});
    co_return Sent(take);
}

http::Task<Sent> send_stored_range(storage::Backend& store, http::ResponseWriter& w, const FileRecord& m,
                                   int64_t offset, int64_t length) {
    if (length <= 0) co_return Sent(int64_t{0});
    if (m.file.StorageType == storage::kStorageBlob) {
        auto blob = co_await open_blob(store, m.file.Hash);
        if (!blob) co_return std::nullopt;
        if (!*blob) co_return Sent((*blob).error());
        co_return co_await send_file_range(w, ***blob, offset, length);
    }
    co_return co_await send_chunks(store, w, m, offset, length);
}

http::Task<RangeOutcome> send_range_response(http::ResponseWriter& w, const http::Request& req, int64_t size,
                                             const std::string& etag, const RangeRefusal& refuse,
                                             const RangeSender& send) {
    RangeOutcome out;
    const std::string range = req.headers.get("Range");
    const std::string if_range = req.headers.get("If-Range");
    const std::string if_none_match = req.headers.get("If-None-Match");
    out.decision = streaming::decide_range({req.method, range, if_range, if_none_match}, size, etag);
    const auto& d = out.decision;
    auto& h = w.header();
    if (!etag.empty()) h.set("ETag", etag);
    if (d.Status == 416) {
        h.del("Content-Length");
        h.set("Content-Range", d.content_range);
        refuse(w, d);
        out.sent = Sent(int64_t{0});
        co_return out;
    }
    if (d.Status == 304) {
        h.del("Content-Length");
        w.write_header(304);
        out.sent = Sent(int64_t{0});
        co_return out;
    }
    h.set("Content-Length", std::to_string(d.Length));
    if (d.Status == 206) h.set("Content-Range", d.content_range);
    if (req.method == "HEAD") {
        w.write_header(d.Status);
        out.sent = Sent(int64_t{0});
        co_return out;
    }
    w.write_header(d.Status);
    out.sent = co_await send(d.Start, d.Length);
    co_return out;
}

http::Task<RangeOutcome> send_stored_response(storage::Backend& store, http::ResponseWriter& w,
                                              const http::Request& req, const FileRecord& m,
                                              const RangeRefusal& refuse) {
    std::unique_ptr<storage::ContentSource> blob;
    if (m.file.StorageType == storage::kStorageBlob && req.method != "HEAD") {
        auto opened = co_await open_blob(store, m.file.Hash);
        if (!opened) co_return RangeOutcome{{}, std::nullopt};
        if (!*opened) co_return RangeOutcome{{}, Sent((*opened).error())};
        blob = std::move(**opened);
    }
    RangeSender send = [&](int64_t offset, int64_t length) -> http::Task<Sent> {
        if (blob) co_return co_await send_file_range(w, *blob, offset, length);
        co_return co_await send_chunks(store, w, m, offset, length);
    };
    const std::string etag = file_e_tag(m.file.Hash);
    co_return co_await send_range_response(w, req, m.file.Size, etag, refuse, send);
}

}  // namespace catalog
