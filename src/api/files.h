// The per-file endpoints (download, .torrent file, information) and the file list. All of
// them read the caller from the request context (anonymous when absent) and apply
// CheckFileAccess before anything else is revealed.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>

#include "catalog/catalog.h"
#include "http/http.h"
#include "storage/storage.h"
#include "torrent/torrent.h"

namespace api {

// GET, HEAD /api/download/{hash}: the whole file or one byte range, with the file hash as
// entity tag (If-None-Match, If-Range).
http::Handler DownloadHandler(std::shared_ptr<storage::Backend> store, std::shared_ptr<catalog::MetadataStore> records);
// The links a request's torrents and magnets name (see TorrentLinks).
using LinksFor = std::function<torrent::Links(const http::Request&, std::string_view file_hash)>;

// GET, HEAD /api/torrent/{hash}: the metainfo made at upload, its links made for this request.
http::SyncHandler TorrentHandler(std::shared_ptr<storage::Backend> store,
                                 std::shared_ptr<catalog::MetadataStore> records, LinksFor links);
// GET /api/info/{hash}.
http::SyncHandler InfoHandler(std::shared_ptr<storage::Backend> store, std::shared_ptr<catalog::MetadataStore> records,
                              LinksFor links);
// GET /api/files: every stored file the caller may read, newest first.
http::SyncHandler ListFilesHandler(std::shared_ptr<storage::Backend> store,
                                   std::shared_ptr<catalog::MetadataStore> records, LinksFor links);

// Method, {hash}, the caller's access and the record, as every per-file endpoint checks them;
// nullopt when the request has been answered with the refusal.
std::optional<catalog::FileRecord> resolve_readable_file(catalog::MetadataStore& records, storage::Backend& store,
                                                         http::ResponseWriter& w, http::Request& req,
                                                         std::initializer_list<std::string_view> methods);

// "download.torrent" for an empty name, else the name with blanks as "_", ".." removed,
// plus ".torrent".
std::string torrent_download_name(const std::string& file_name);

}  // namespace api
