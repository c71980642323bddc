/*
 * Writes a stored file back to disk by appending its chunks in the order the metadata lists them,
 * and returns the path of the copy. The copy lies in the temp directory under work_dir. It takes
 * its final name only when complete; a failure after the partial file is opened removes that file
 * and returns the error.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "catalog/catalog.h"
#include "upload/service.h"

namespace upload {

util::Result<std::string> reconstructTorrentFile(catalog::MetadataStore& records, storage::Backend& store,
                                                 const std::string& work_dir, const std::string& file_hash,
                                                 const std::string& file_name) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(work_dir) / "temp";
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Set explicitly, as the process's umask limits the mode of a new directory and an existing
    // one keeps its own.
    if (!ec) fs::permissions(dir, fs::perms(0755), ec);
    if (ec) return util::wrap("failed to create temp directory", util::Error(ec.message()));
    // The name becomes part of a path, so a separator could lead out of the directory. The test
    // for ".." is broad: "a..b.mp4" is refused too.
    if (file_name.empty() || file_name.find_first_of("/\\") != std::string::npos ||
        file_name.find("..") != std::string::npos)
        return util::Error("invalid file name: " + file_name);
    // The hash in front keeps two different files that are both called "clip.mp4" apart.
    const std::string path = (dir / (file_hash + "_" + file_name)).string();

    auto m = catalog::getMetadata(records, store, file_hash);
    if (!m) return util::wrap("failed to get metadata", m.error());

    // Built beside its name and renamed over it, so a job still reading an earlier copy of
    // the same file keeps reading whole bytes.
    const std::string partial = path + ".part";
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return util::wrap("failed to create temp file", util::Error(std::strerror(errno)));
    auto fail = [&](util::Error e) -> util::Result<std::string> {
        ::close(fd);
        ::unlink(partial.c_str());
        return e;
    };
    for (const auto& c : m->Chunks) {
        const std::string what = "failed to get chunk " + std::to_string(c.ChunkIndex);
        auto data = store.GetChunkData(c.ChunkHash);
        if (!data) return fail(util::wrap(what, data.error()));
        // A missing chunk would leave a silently shortened file for the transcoder.
        if (!*data) return fail(util::wrap(what, util::Error("chunk not found: " + c.ChunkHash)));
        std::string_view rest = **data;
        while (!rest.empty()) {
            auto n = ::write(fd, rest.data(), rest.size());
            // Interrupted before any byte was written: the same bytes are tried again. A short
            // write instead continues with what remains.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                return fail(util::wrap("failed to write chunk " + std::to_string(c.ChunkIndex),
                                       util::Error(std::strerror(errno))));
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // close() can report a write error that came late, so the rename happens only if it succeeds.
    if (::close(fd) != 0 || ::rename(partial.c_str(), path.c_str()) != 0) {
        ::unlink(partial.c_str());
        return util::wrap("failed to create temp file", util::Error(std::strerror(errno)));
    }
    return path;
}

}  // namespace upload
