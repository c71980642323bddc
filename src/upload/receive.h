// One pass over an upload's bytes as they arrive: each buffer goes to the whole-file SHA-256,
// to the staged store (chunk SHA-256s and chunk files) and, when asked, to BitTorrent piece
// SHA-1s, each on its own thread of the blocking pool. The content is published and indexed
// only once the whole-file hash is known and accepted; a refused, cut or failed upload leaves
// nothing published and its staging is removed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/http.h"
#include "storage/ingest.h"
#include "torrent/torrent.h"

namespace upload {

// Fills up to n bytes of buf with the next bytes of the upload; 0 at its end.
using Source = std::function<http::Task<util::Result<std::size_t>>(char* buf, std::size_t n)>;

struct Options {
    storage::Ingest::Shape shape = storage::Ingest::Shape::automatic;
    int64_t blob_threshold = 0;  // Shape::automatic: whole below this size
    int64_t max_size = 0;        // more bytes than this refuse the upload
    // Piece lengths to hash the content for, one hasher each (the length is chosen from the
    // size, which is known only at the end: a caller that knows bounds passes both candidates).
    std::vector<int64_t> piece_lengths;
    // Asked with the whole-file hash before anything is published; null accepts every hash.
    std::function<bool(const std::string& sha256)> accept;
    storage::Ingest::NewFile file;
    // Runs on the blocking pool once the content is committed. False when the record it was
    // given, one stored before, was deleted before it finished: the staged bytes are then
    // committed again, a few times at most, so an answered upload can be read back.
    std::function<bool(struct Received& r)> committed;
};

enum class Failure {
    none,
    too_large,     // more than max_size bytes
    empty,         // no bytes at all
    not_accepted,  // accept() refused the hash
    body,          // reading the upload failed or it was cut
    busy,          // the blocking pool refused the work
    unavailable,   // the object store or the database could not be reached; nothing was published
    storage,       // staging, flushing, publishing or indexing failed
    deleted,       // the content was deleted each time it was committed
};

struct Received {
    Failure failure = Failure::none;
    std::string detail;  // the cause of a failure, as its layer worded it
    storage::FileMetadata file;
    bool whole = false;          // stored as one file rather than chunks
    bool stored_before = false;  // the content had a record already: file is that record
    std::string sha256;          // of the bytes received (set from not_accepted on)
    // The pieces for each length of Options::piece_lengths, in the same order.
    std::vector<std::vector<torrent::PieceInfo>> pieces;
};

http::Task<Received> receive(std::shared_ptr<storage::Backend> store, Source source, Options options);

}  // namespace upload
