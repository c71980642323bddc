#include "api/content_send.h"

#include <algorithm>

#include "http/offload.h"

namespace api {
namespace {

constexpr std::size_t kCopySlice = 256 * 1024;

// Sends take bytes of source from offset: zero-copy when the store has a local file, else in
// slices read on the blocking pool. False when the client left or the pool was full.
http::Task<bool> sendSource(http::ResponseWriter& w, storage::ContentSource& source, int64_t offset, int64_t take) {
    if (source.native_fd() >= 0) co_return co_await w.send_file(source.native_fd(), offset, take);
    std::string buf;
    while (take > 0) {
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

http::Task<std::optional<util::Result<int64_t>>> sendStoredRange(Gateway& g, http::ResponseWriter& w,
                                                                 const FileMetadata& m, int64_t offset,
                                                                 int64_t length) {
    using Out = std::optional<util::Result<int64_t>>;
    int64_t done = 0;
    if (length <= 0) co_return Out(done);
    auto store = g.GetStorage();
    if (m.StorageType == storage::kStorageBlob) {
        auto blob = co_await http::offload([&] { return store->GetBlobData(m.FileHash); });
        if (!blob) co_return std::nullopt;
        if (!*blob) co_return Out(blob->error());
        if (!**blob) co_return Out(util::Error("blob not found: " + m.FileHash));
        auto& reader = *(**blob)->reader;
        const int64_t take = std::min(length, std::max<int64_t>(0, reader.size() - offset));
        if (take > 0 && !co_await sendSource(w, reader, offset, take)) co_return Out(done);
        co_return Out(take);
    }
    int64_t chunk_start = 0;
    for (const auto& c : m.Chunks) {
        const int64_t chunk_end = chunk_start + c.Size;
        const int64_t from = std::max(offset + done, chunk_start);
        const int64_t to = std::min(offset + length, chunk_end);
        if (from < to) {
            // Opening a chunk file touches no database: it is done here rather than with a
            // round trip through the blocking pool per chunk.
            auto f = store->OpenChunk(c.Hash);
            if (!f) co_return Out(f.error());
            if (!*f) co_return Out(util::Error("blob not found: " + c.Hash));
            auto& reader = ***f;
            const int64_t take = std::min(to - from, std::max<int64_t>(0, reader.size() - (from - chunk_start)));
            if (take > 0 && !co_await sendSource(w, reader, from - chunk_start, take)) co_return Out(done);
            done += take;
            if (take < to - from) co_return Out(done);  // the chunk is shorter than its record
        }
        chunk_start = chunk_end;
        if (done >= length) break;
    }
    co_return Out(done);
}

}  // namespace api
