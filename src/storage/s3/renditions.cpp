// Renditions as objects <prefix>hls/<hash>/<name> in the content's bucket.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "storage/backend_open.h"
#include "storage/renditions.h"
#include "storage/s3/client.h"

namespace storage {
namespace {

namespace fs = std::filesystem;

// A stored rendition never holds more files than this; one with more is refused.
constexpr std::size_t kMaxFiles = 100000;

// Names that may become files in a folder: no path, nothing hidden.
bool plain_name(const std::string& name) {
    return !name.empty() && name.front() != '.' && name.find('/') == std::string::npos && name.size() <= 255;
}

// The playlist doubles as the marker that a rendition exists: Put uploads it after everything
// else, and Get looks for it before anything else. Changing either order would let a reader take a
// half-uploaded rendition for a whole one.
class S3Renditions final : public RenditionStore {
public:
    S3Renditions(std::shared_ptr<S3Client> client, std::string prefix)
        : client_(std::move(client)), prefix_(std::move(prefix) + kRenditionFolder) {}

    util::Status Put(const std::string& hash, const std::string& folder) override {
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec))
            if (e.is_regular_file(ec) && e.path().filename() != kRenditionPlaylist) files.push_back(e.path());
        if (ec) return util::Error("failed to list the rendition: " + ec.message());
        // The listing above leaves the playlist out so that it can go last. If an earlier upload
        // fails, Put returns before reaching it, and a first-time rendition stays absent to Get. A
        // folder without a playlist fails here too, but only after its other files were uploaded.
        files.push_back(fs::path(folder) / kRenditionPlaylist);
        for (const auto& f : files) {
            // One file in memory at a time: a segment is a few seconds of video.
            std::ifstream in(f, std::ios::binary);
            if (!in) return util::Error("failed to read " + f.filename().string());
            const std::string data((std::istreambuf_iterator<char>(in)), {});
            if (auto st = client_->Put(key(hash, f.filename().string()), data); !st) return st;
        }
        return util::ok();
    }

    util::Result<bool> Get(const std::string& hash, const std::string& folder) override {
        auto head = client_->head(key(hash, kRenditionPlaylist));
        if (!head) return head.error();
        // A missing playlist is an ordinary answer, not an error, and nothing is written to the
        // folder.
        if (!*head) return false;
        std::vector<S3Object> objects;
        const std::string dir = prefix_ + hash + "/";
        auto listed = client_->list(dir, [&](const S3Object& o) {
            objects.push_back(o);
            // The object is added before the count is checked, so 100000 objects pass, while the
            // 100001st both ends the listing and trips the size check below.
            return objects.size() <= kMaxFiles;
        });
        if (!listed) return listed.error();
        if (objects.size() > kMaxFiles) return util::Error("too many files in the stored rendition");
        std::vector<char> buf(1 << 20);
        for (const auto& o : objects) {
            const std::string name = o.key.substr(dir.size());
            // The name comes from the bucket and becomes a path under folder, so a key with a
            // further '/' or a leading dot is skipped without failing the rest.
            if (!plain_name(name)) continue;
            std::ofstream out(fs::path(folder) / name, std::ios::binary | std::ios::trunc);
            // Advances by what arrived, not by what was asked: 2.5 MiB takes at least three reads,
            // of 1 MiB, 1 MiB and 512 KiB. An empty object skips the loop and still leaves an
            // empty file.
            for (int64_t at = 0; at < o.size;) {
                auto n = client_->get_range(o.key, at, buf.data(), buf.size());
                if (!n) return n.error();
                // Without this check, an object that ends before its listed size would keep the
                // loop running forever.
                if (*n == 0) return util::Error("stored rendition file is short: " + name);
                out.write(buf.data(), static_cast<std::streamsize>(*n));
                at += static_cast<int64_t>(*n);
            }
            // Stream errors stick, so this one test also catches a failed open or an earlier
            // failed write.
            if (!out.flush()) return util::Error("failed to write " + name);
        }
        return true;
    }

private:
    std::string key(const std::string& hash, const std::string& name) const { return prefix_ + hash + "/" + name; }

    std::shared_ptr<S3Client> client_;
    std::string prefix_;
};

}  // namespace

// Returns null for any backend other than S3, so callers must check before use.
std::unique_ptr<RenditionStore> open_rendition_store(const config::Config& cfg) {
    if (cfg.storage.backend != config::ContentBackend::s3) return nullptr;
    return std::make_unique<S3Renditions>(std::make_shared<S3Client>(s3_options_from(cfg.storage.s3)),
                                          cfg.storage.s3.prefix);
}

}  // namespace storage
