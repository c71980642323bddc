// Files derived from a stored file (a video's HLS rendition: a playlist, an init section,
// segments), kept beside the content in the object store so that every process of a cluster
// can take them instead of making them again.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "util/result.h"

namespace storage {

// Where renditions are kept in the object store, after the content's key prefix:
// <prefix>hls/<file hash>/<name>.
inline constexpr const char* kRenditionFolder = "hls/";
// The playlist of a rendition, written last: a rendition whose playlist is there is whole.
inline constexpr const char* kRenditionPlaylist = "playlist.m3u8";

class RenditionStore {
public:
    virtual ~RenditionStore() = default;
    // Every regular file of the folder, kRenditionPlaylist last.
    virtual util::Status Put(const std::string& hash, const std::string& folder) = 0;
    // The whole rendition copied into the empty folder; false when there is none.
    virtual util::Result<bool> Get(const std::string& hash, const std::string& folder) = 0;
};

// Renditions under <storage.s3.prefix>hls/<hash>/<name> when content is in an object store;
// null when it is on local disk.
std::unique_ptr<RenditionStore> open_rendition_store(const config::Config& cfg);

}  // namespace storage
