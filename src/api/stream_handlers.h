// The playback endpoints under /api: /stream/{hash} (the stored file whole or as one byte
// range, the transcoded MP4 when one is ready), its HLS playlist and segments, and the
// thumbnail pictures placed in the thumbnails directory. Bytes go out zero-copy from the
// content files; no handler holds a thread while a client reads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "catalog/catalog.h"
#include "config/config.h"
#include "http/http.h"
#include "storage/storage.h"
#include "transcoding/hls_cache.h"
#include "transcoding/transcoding.h"
#include "util/result.h"

namespace api {

// What the handlers read. metadata blocks (the database) and is called on the blocking pool;
// cachedReadable answers from memory alone: the record of a file the requester may read, or
// nullopt when only the database can tell (it may be unset).
struct StreamingContext {
    std::shared_ptr<storage::Backend> storage;
    std::function<util::Result<catalog::FileRecord>(const std::string& file_hash)> metadata;
    std::function<std::optional<catalog::FileRecord>(const std::string& file_hash, const std::string& requester)>
        cached_readable;
    std::shared_ptr<transcoding::TranscodingManager> transcoding;  // null when transcoding is off
    std::string thumbnails_dir;
    std::shared_ptr<transcoding::HLSCache> hls;  // null when HLS is off, hlsOff saying why
    std::string hls_off;
    // How long a request for a rendition that is being made waits before it is told to retry.
    std::chrono::milliseconds hls_wait{4000};
};

// The context over a store: the catalog's lookups of its files, the transcoding manager (null
// when transcoding is off) and the thumbnails directory.
std::shared_ptr<const StreamingContext> new_streaming_context(
    std::shared_ptr<storage::Backend> store, std::shared_ptr<catalog::MetadataStore> records,
    std::shared_ptr<transcoding::TranscodingManager> transcoding, std::string thumbnails_dir,
    std::shared_ptr<transcoding::HLSCache> hls = nullptr, std::string hls_off = "HLS is off");

// The stored bytes of the file written to a new file at path (created, mode 0600), read
// piece by piece.
util::Status write_stored_file(catalog::MetadataStore& records, storage::Backend& store, const std::string& hash,
                               const std::string& path);

// The HLS renditions of the store's videos under cfg.HLSDir(), cut by ffmpeg (encoding what
// needs it when transcoding is enabled); null, with why in off, when ffmpeg is missing. With
// content in an object store, renditions are kept there too (<prefix>hls/<hash>/), and a
// process without a copy takes the stored one instead of running ffmpeg.
std::shared_ptr<transcoding::HLSCache> new_hls_cache(const config::Config& cfg, std::shared_ptr<storage::Backend> store,
                                                     std::shared_ptr<catalog::MetadataStore> records, std::string& off);

// GET, HEAD /stream/{hash}.
http::Handler StreamingHandler(std::shared_ptr<const StreamingContext> ctx);
// GET /stream/{hash}/playlist.m3u8: the video's HLS playlist (503 with Retry-After while it is
// first made, 415 for a video HLS cannot carry); its URIs are relative ("segment/<name>").
http::Handler HLSPlaylistHandler(std::shared_ptr<const StreamingContext> ctx);
// GET /stream/{hash}/segment/{segment}: init.mp4 (video/mp4) and segment_N.m4s
// (video/iso.segment); 404 past the end.
http::Handler HLSSegmentHandler(std::shared_ptr<const StreamingContext> ctx);
// GET /thumbnail/{hash}.jpg: <thumbnailsDir>/<hash>.jpg, no access check.
http::Handler ThumbnailHandler(std::shared_ptr<const StreamingContext> ctx);
// GET /users/me/files/{hash}/transcoding-status (behind RequireAuth).
http::Handler TranscodingStatusHandler(std::shared_ptr<const StreamingContext> ctx);

// "<name less its extension>_transcoded.mp4" ("talk.mkv" -> "talk_transcoded.mp4").
std::string transcoded_download_name(const std::string& file_name);

}  // namespace api
