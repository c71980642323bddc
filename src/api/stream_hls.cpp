// The HLS cache of the gateway: renditions under the data directory, their input rebuilt from
// the store.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "api/stream_handlers.h"
#include "catalog/catalog.h"
#include "log/log.h"
#include "storage/renditions.h"
#include "transcoding/hls_ffmpeg.h"

namespace api {
// The metadata record decides where the bytes come from: one blob reader, or a range over the
// chunks for other storage types. Both are then read through the same loop until the record's size
// is reached. The first error ends the copy and is returned. A record of size zero gives an empty
// file and success.
util::Status write_stored_file(catalog::MetadataStore& records, storage::Backend& store, const std::string& hash,
                               const std::string& path) {
    auto m = catalog::getMetadata(records, store, hash);
    if (!m) return util::wrap("failed to get metadata", m.error());
    std::unique_ptr<storage::ContentSource> src;
    if (m->file.StorageType == storage::kStorageBlob) {
        auto blob = store.open_blob(hash);
        // Two different failures: the look-up itself went wrong, or it worked and found no blob.
        if (!blob) return blob.error();
        if (!*blob) return util::Error("blob not found: " + hash);
        src = std::move((*blob)->reader);
    } else {
        // The refs carry only hash and size, so their order in the record fixes where each chunk's
        // bytes land.
        std::vector<storage::Backend::ChunkRef> refs;
        refs.reserve(m->Chunks.size());
        for (const auto& c : m->Chunks) refs.push_back({c.ChunkHash, c.Size});
        src = store.open_chunk_range(std::move(refs), 0, m->file.Size);
    }
    // Opened only after the source is resolved, so a failed look-up creates no file. O_EXCL makes
    // an existing path an error instead of overwriting it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return util::Error(std::string("failed to create input: ") + std::strerror(errno));
    std::vector<char> buf(1 << 20);
    util::Status result = util::ok();
    int64_t at = 0;
    while (result && at < m->file.Size) {
        auto n = src->read_at(buf.data(), buf.size(), at);
        if (!n) {
            result = n.error();
            break;
        }
        // A read of nothing before the recorded size would leave at unchanged and repeat this loop
        // forever.
        if (*n == 0) {
            result = util::Error("stored file is shorter than its record");
            break;
        }
        // write may take only part of the buffer, so the rest is offered again; an interrupted
        // call is simply retried.
        for (std::size_t done = 0; done < *n;) {
            auto w = ::write(fd, buf.data() + done, *n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                result = util::Error(std::string("failed to write input: ") + std::strerror(errno));
                break;
            }
            done += static_cast<std::size_t>(w);
        }
        at += static_cast<int64_t>(*n);
    }
    // close can report a write error the kernel had delayed; an earlier error is kept over this
    // one.
    if (::close(fd) != 0 && result) result = util::Error(std::string("failed to write input: ") + std::strerror(errno));
    return result;
}

std::shared_ptr<transcoding::HLSCache> new_hls_cache(const config::Config& cfg, std::shared_ptr<storage::Backend> store,
                                                     std::shared_ptr<catalog::MetadataStore> records,
                                                     std::string& off) {
    auto segmenter = transcoding::new_f_fmpeg_segmenter(cfg.transcoding.enabled);
    if (!segmenter) {
        off = "HLS needs ffmpeg, which is not installed";
        logx::logf("Warning: HLS is off: {}", segmenter.error().message());
        return nullptr;
    }
    transcoding::HLSCache::Options opts;
    opts.dir = cfg.hls_dir();
    opts.budget = cfg.streaming.hls_cache_bytes;
    // At least one worker and at most 64: a setting of 0 gives 1, and 200 gives 64.
    opts.workers = static_cast<int>(std::clamp<int64_t>(cfg.transcoding.concurrent_jobs, 1, 64));
    opts.nice = static_cast<int>(cfg.transcoding.nice_level);
    // Captured by value, so the store and the records live as long as the cache holds this
    // function.
    auto source = [store, records](const std::string& hash, const std::string& path) {
        return write_stored_file(*records, *store, hash, path);
    };
    return std::make_shared<transcoding::HLSCache>(std::move(opts), std::move(*segmenter), std::move(source),
                                                   storage::open_rendition_store(cfg));
}

}  // namespace api
