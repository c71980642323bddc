// POST /api/upload: one multipart file part, stored whole below the blob threshold and in
// chunks (published as a torrent with this gateway as web seed) from there on. Nothing is
// left behind by a refused or broken upload: spool files go with the form, the store removes
// its own temporary files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/gateway.h"
#include "http/http.h"
#include "torrent/torrent.h"

namespace api {

http::Handler UploadHandler(std::shared_ptr<UploadGateway> g);

// Rebuilds a chunked file as <work_dir>/temp/<hash>_<name> for the transcoder (work_dir is
// transcoding.work_dir),
// which owns the file from then on. Errors: "failed to create temp directory: <cause>",
// "failed to get metadata: <cause>", "failed to create temp file: <cause>", "failed to get chunk <n>: <cause>",
// "failed to write chunk <n>: <cause>".
util::Result<std::string> reconstructTorrentFile(storage::Backend& store, const std::string& work_dir,
                                                 const std::string& file_hash, const std::string& file_name);

// The DHT contact points written into a new torrent: the gateway's own (the host of base, the
// link base of the upload, with dht.port) when the DHT service is enabled, then the
// bootstrap's nodes, at most 10 in all.
std::vector<torrent::DHTNode> torrentDHTNodes(UploadGateway& g, const std::string& base);

}  // namespace api
