// The administration index over the backend's metadata database.
#include "storage/admin_index.h"

namespace storage {

AdminIndex::AdminIndex(Backend& backend, Clock now)
    : backend_(backend), store_(backend.admin_store()),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

util::Result<std::vector<ChunkFile>> AdminIndex::stray_chunk_files(std::chrono::system_clock::time_point cutoff) {
    // One indexed look-up per chunk keeps memory to the strays, however many chunks there are.
    std::vector<ChunkFile> out;
    util::Status failed;
    auto listed = backend_.for_each_stored_chunk([&](const StoredContent& c) {
        if (c.modified >= cutoff) return true;
        auto row = store_->chunk_listed(c.hash);
        if (!row) {
            failed = row.error();
            return false;
        }
        if (!*row) out.push_back({c.hash, c.size});
        return true;
    });
    if (!listed) return util::wrap("failed to list chunk directory", listed.error());
    if (!failed) return failed.error();
    return out;
}

}  // namespace storage
