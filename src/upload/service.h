// The upload service: takes an upload's bytes as they arrive and returns what became of them.
// Files below storage.blob_threshold are kept whole; larger ones in chunks, published as a
// torrent with this gateway as web seed, announced to the DHT and, when publishing is on, on
// Nostr. Rebuilding a video for the transcoder is left to a bounded queue the service owns.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "torrent/torrent.h"
#include "upload/context.h"
#include "upload/follow_ups.h"
#include "upload/receive.h"

namespace upload {

enum class Access { public_file, private_file };

struct Request {
    std::string name;          // the file's name, checked by the caller
    std::string content_type;  // "" for application/octet-stream
    std::string owner;         // the uploader's key
    Access access = Access::public_file;
    std::string base;      // what links name the gateway by, for this request
    int64_t max_size = 0;  // more bytes than this refuse the upload
    // An upper bound of the file's size (a request body's length) and how much smaller the
    // file may be without another pass over it for its torrent pieces.
    int64_t size_bound = 0;
    int64_t size_slack = 0;
    // Asked once every byte has arrived, before anything is published; null accepts.
    std::function<bool(const std::string& sha256)> accept;
};

struct Outcome {
    Failure failure = Failure::none;
    // What failed: with Failure::storage, which step; the cause as its layer worded it.
    enum class Step { store, chunks, torrent } step = Step::store;
    std::string detail;
    std::string file_hash;
    bool whole = false;
    std::string info_hash;  // chunked files
    std::string magnet;
    std::string event_id;  // the first Nostr event a relay accepted, or ""
};

class Service {
public:
    explicit Service(Context& context);
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    http::Task<Outcome> store(Request request, Source source);

private:
    struct Described;
    // On the blocking pool, once the content is committed: its torrent, catalog record and
    // announcements. False when the record it was given was deleted meanwhile.
    bool describe(const Request& req, Received& r, Outcome& out);
    bool describe_blob(const Request& req, Received& r, Outcome& out);
    bool describe_chunked(const Request& req, Received& r, Outcome& out);
    bool still_stored(const std::string& hash);

    Context& ctx_;
    FollowUps follow_ups_;
};

// Rebuilds a chunked file as <work_dir>/temp/<hash>_<name> for the transcoder (work_dir is
// transcoding.work_dir), which owns the file from then on. Errors: "failed to create temp
// directory: <cause>", "failed to get metadata: <cause>", "failed to create temp file:
// <cause>", "failed to get chunk <n>: <cause>", "failed to write chunk <n>: <cause>".
util::Result<std::string> reconstructTorrentFile(catalog::MetadataStore& records, storage::Backend& store,
                                                 const std::string& work_dir, const std::string& file_hash,
                                                 const std::string& file_name);

}  // namespace upload
