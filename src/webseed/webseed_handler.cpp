/*
 * Answers WebSeed requests for single torrent pieces and for stored files. WebSeedHandler first
 * tries to plan a file request from memory; piece requests and the remaining file requests do
 * their lookups through http::offload. Either way the result is a WebSeedPlan, which says whether
 * the response is already complete or what send_piece or send_file still has to stream.
 * getPieceData puts the piece cache and a lock per piece in front of read_file_range, so that
 * requests for the same piece share one load. The table of those locks and the test observer are
 * shared by all requests, each behind its own mutex.
 */
#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>

#include <unistd.h>

#include "catalog/access.h"
#include "catalog/content_send.h"
#include "crypto/hash.h"
#include "http/api_errors.h"
#include "http/offload.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "streaming/range.h"
#include "torrent/torrent.h"
#include "webseed/webseed.h"

namespace webseed {

using http::ErrInvalidRange;
using http::ErrMethodNotAllowed;
using http::validateHTTPMethod;
using http::writeError;
using http::writeErrorResponse;

namespace {

// Reads of a range go out in slices of at most this many bytes, so a whole-file request
// never holds more than one slice in memory.
constexpr int64_t kSliceSize = 1 << 20;

// One lock per piece being loaded, so concurrent requests for it cause one fetch. An entry
// lives while any request uses it.
struct LoadLock {
    std::mutex mu;
    // Requests that hold or wait for mu; guarded by pieceLoadMutexLock, not by mu.
    int users = 0;
};
// Guards pieceLoadMutex and the users counts. It is held only for bookkeeping, never while waiting
// for a LoadLock's mu or loading a piece.
std::mutex pieceLoadMutexLock;
std::map<std::string, std::shared_ptr<LoadLock>> pieceLoadMutex;

// Holds the load lock of one key for the life of the object. With two requests for the same key,
// users goes to 1 and then 2; the first to finish brings it back to 1 and the entry stays for the
// other, which brings it to 0 and erases it.
class PieceLoadGuard {
public:
    explicit PieceLoadGuard(std::string key) : key_(std::move(key)) {
        {
            std::lock_guard l(pieceLoadMutexLock);
            auto& slot = pieceLoadMutex[key_];
            if (!slot) slot = std::make_shared<LoadLock>();
            // Counted under the same lock as the lookup, so a request that is just leaving cannot
            // erase the entry in between. Otherwise a later request would create a second LoadLock
            // and load the same piece alongside this one.
            slot->users++;
            lock_ = slot;
        }
        // Waits with the table lock already released: the holder keeps mu for a whole load, and
        // waiting under the table lock would stall requests for other pieces too.
        lock_->mu.lock();
    }
    ~PieceLoadGuard() {
        lock_->mu.unlock();
        std::lock_guard l(pieceLoadMutexLock);
        // Erasing the entry does not destroy the LoadLock yet, because lock_ still shares it until
        // this object is gone.
        if (--lock_->users == 0) pieceLoadMutex.erase(key_);
    }
    PieceLoadGuard(const PieceLoadGuard&) = delete;
    PieceLoadGuard& operator=(const PieceLoadGuard&) = delete;

private:
    std::string key_;
    std::shared_ptr<LoadLock> lock_;
};

std::mutex observer_mu;
std::function<void(const std::string&)> fetch_observer;

// Calls a copy of the observer outside observer_mu, so an observer may itself call
// set_piece_fetch_observer without deadlock.
void observe(const std::string& chunk_hash) {
    std::function<void(const std::string&)> f;
    {
        std::lock_guard l(observer_mu);
        f = fetch_observer;
    }
    if (f) f(chunk_hash);
}

using Sink = std::function<bool(std::string_view)>;

// Feeds bytes [offset, offset + length) of a stored file to sink, slice by slice, reading only
// the chunks (or the part of the blob) that overlap. Returns the bytes delivered, which is less
// than length when the content ends early or the sink refuses more.
util::Result<int64_t> read_file_range(storage::Backend& store, const catalog::FileRecord& m, int64_t offset,
                                      int64_t length, const Sink& sink, bool observed) {
    // Both the count of bytes handed over and the read position, which is offset + done.
    int64_t done = 0;
    if (length <= 0) return done;
    if (m.file.StorageType == storage::kStorageBlob) {
        auto blob = store.GetBlobData(m.file.Hash);
        if (!blob) return blob.error();
        if (!*blob) return util::Error("blob not found: " + m.file.Hash);
        auto& source = *(*blob)->reader;
        std::string buf;
        while (done < length) {
            buf.resize(static_cast<std::size_t>(std::min(kSliceSize, length - done)));
            auto r = source.read_at(buf.data(), buf.size(), offset + done);
            if (!r) return util::wrap("failed to read blob " + m.file.Hash, r.error());
            // A short read only moves the position, and the loop asks for the rest; a read of zero
            // bytes means the blob has ended.
            if (*r == 0) break;
            done += static_cast<int64_t>(*r);
            if (!sink(std::string_view(buf.data(), *r))) break;
        }
        return done;
    }
    int64_t chunk_start = 0;
    for (const auto& c : m.Chunks) {
        const int64_t chunk_end = chunk_start + c.Size;
        // The part of this chunk still wanted, in file positions. With three chunks of 4 bytes,
        // offset 6 and length 4, the first gives from 6 and to 4 and is skipped, the second gives
        // 6 to 8 (read at 2 within the chunk), and the third gives 8 to 10 (read at 0).
        const int64_t from = std::max(offset + done, chunk_start);
        const int64_t to = std::min(offset + length, chunk_end);
        for (int64_t pos = from; pos < to;) {
            const int64_t n = std::min(kSliceSize, to - pos);
            if (observed) observe(c.ChunkHash);
            auto data = store.read_chunk_range(c.ChunkHash, pos - chunk_start, n);
            if (!data) return data.error();
            if (!*data) return util::Error("blob not found: " + c.ChunkHash);
            const auto got = static_cast<int64_t>((*data)->size());
            if (got > 0) {
                done += got;
                if (!sink(**data)) return done;
            }
            // Going on to the next chunk would place its bytes right after the gap, and the sink
            // could not tell that some are lacking.
            if (got < n) return done;  // the chunk is shorter than its record
            pos += got;
        }
        chunk_start = chunk_end;
        if (offset + done >= offset + length) break;
    }
    return done;
}

// The access rule of the file endpoints; false when the request has been answered. A file
// that does not exist is allowed through here when missing_ok, so that the caller reports it.
bool allowed(storage::Backend& store, http::ResponseWriter& w, const http::Request& req, const std::string& file_hash,
             bool missing_ok) {
    auto access = catalog::check_read_access(store, file_hash, middleware::GetUser(req));
    if (missing_ok && access && *access == catalog::ReadAccess::missing) return true;
    return catalog::admit_access(w, access, file_hash);
}

// Parses the Range header against size; nullopt when none. Answers 416 and returns false
// when it cannot be satisfied.
bool range_of(http::ResponseWriter& w, const http::Request& req, int64_t size,
              std::optional<streaming::RangeRequest>& out) {
    const std::string header = req.headers.get("Range");
    if (header.empty()) return true;
    auto r = streaming::ParseRangeHeader(header, size);
    if (!r) {
        w.header().del("Content-Length");
        w.header().set("Content-Range", "bytes */" + std::to_string(size));
        writeErrorResponse(w, ErrInvalidRange, r.error().message());
        return false;
    }
    out = *r;
    return true;
}

// What a WebSeed request sends once its lookups are done: a slice of a cached piece, or a
// range of the stored file.
struct WebSeedPlan {
    // Starts as true so that an early return from a prepare function, after it has written an
    // error, needs no further step.
    bool answered = true;  // refused, or HEAD: nothing more to send
    // Shares ownership, so the bytes stay valid during the send even if the cache evicts the
    // piece.
    std::shared_ptr<const std::string> piece;
    int64_t piece_index = 0;
    std::optional<catalog::FileRecord> file;
    // start, length and ranged describe piece requests only; for a file the range is settled while
    // sending.
    int64_t start = 0;
    int64_t length = 0;
    bool ranged = false;
};

// The piece request's lookups, on the blocking pool.
WebSeedPlan prepare_piece_request(catalog::MetadataStore& records, storage::Backend& store, PieceCache& pieces,
                                  http::ResponseWriter& w, http::Request& req, const std::string& hash,
                                  const std::string& client) {
    WebSeedPlan plan;
    const std::string text = req.var("piece");
    std::string_view digits = text;
    // from_chars does not accept a leading plus, so "+5" is stripped to "5". That would also turn
    // "+-5" into a valid -5, hence the separate test below. "+" alone and "12x" are refused as
    // well, while "-5" parses and is left to getPieceData, whose range error becomes a 404.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int64_t index = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        (text.size() > 1 && text[0] == '+' && text[1] == '-')) {
        writeError(w, 400, "Invalid piece index", "Piece index must be a valid integer: " + text, "validation_error");
        return plan;
    }
    // A hash that cannot be resolved skips the access check, because getPieceData makes the same
    // lookup and its error becomes the 404.
    if (auto fh = getFileHashFromInfoHash(records, store, hash)) {
        if (!allowed(store, w, req, *fh, true)) return plan;
    }
    auto piece = getPieceData(records, store, pieces, hash, index);
    if (!piece) {
        writeError(w, 404, "Piece not found", piece.error().message(), "not_found_error");
        return plan;
    }
    const auto length = static_cast<int64_t>(piece->data->size());
    setWebSeedHeaders(w, length, client);
    // HEAD is answered before Range is looked at, so it reports the length of the whole piece.
    if (req.method == "HEAD") {
        w.write_header(200);
        return plan;
    }
    std::optional<streaming::RangeRequest> range;
    if (!range_of(w, req, length, range)) return plan;
    // Cleared only after the last possible refusal; from here on the caller must send the body.
    plan.answered = false;
    plan.piece = std::move(piece->data);
    plan.piece_index = index;
    plan.start = range ? range->Start : 0;
    plan.length = range ? range->Size : length;
    plan.ranged = range.has_value();
    // For bytes 100-199 of a 262144-byte piece this gives "bytes 100-199/262144" and status 206,
    // and Content-Length replaces the full piece length set earlier.
    if (range) {
        w.header().set("Content-Range", "bytes " + std::to_string(range->Start) + "-" + std::to_string(range->End) +
                                            "/" + std::to_string(length));
        w.header().set("Content-Length", std::to_string(range->Size));
        w.write_header(206);
    } else {
        w.write_header(200);
    }
    return plan;
}

// The file request once the file is known and may be read: its headers and what to send;
// the status and the range follow in sendFile.
WebSeedPlan plan_file_request(http::ResponseWriter& w, const std::string& hash, const std::string& client,
                              catalog::FileRecord&& file) {
    WebSeedPlan plan;
    // Positions in a chunked file are running sums of the chunk sizes. If chunks of 4, 4 and 2
    // bytes belonged to a file recorded as 12 bytes, ranges near the end would have no data, so
    // the request gets a 500 before any success header is set. Blobs are read by offset and skip
    // the comparison.
    int64_t layout = 0;
    for (const auto& c : file.Chunks) layout += c.Size;
    if (file.file.StorageType != storage::kStorageBlob && layout != file.file.Size) {
        writeError(w, 500, "Invalid chunk layout", "Stored chunks do not add up to the file size", "internal_error");
        return plan;
    }
    // Length 0 leaves Content-Length out, since the number of bytes depends on the range, which is
    // not known yet.
    setWebSeedHeaders(w, 0, client);
    updateWebSeedStats(hash, "file_requests", 1);
    plan.answered = false;
    plan.file = std::move(file);
    return plan;
}

// The file request's lookups, on the blocking pool.
WebSeedPlan prepare_file_request(catalog::MetadataStore& records, storage::Backend& store, http::ResponseWriter& w,
                                 http::Request& req, const std::string& hash, const std::string& client) {
    WebSeedPlan plan;
    auto fh = getFileHashFromInfoHash(records, store, hash);
    // An unresolved hash and a file without metadata give the same answer, which names the hash as
    // requested.
    auto not_found = [&] {
        writeError(w, 404, "File not found", "No file found for info hash: " + hash, "not_found_error");
    };
    if (!fh) {
        not_found();
        return plan;
    }
    if (!allowed(store, w, req, *fh, true)) return plan;
    auto m = catalog::getMetadata(records, store, *fh);
    if (!m) {
        not_found();
        return plan;
    }
    return plan_file_request(w, hash, client, std::move(*m));
}

// The file request from memory alone, on the connection's strand: the file hash, or an info
// hash that an upload record knows; a cached files row that lets the requester read; the upload
// record's chunks. std::nullopt, with nothing written, when any of them needs the database.
std::optional<WebSeedPlan> prepare_known_file_request(catalog::MetadataStore& records, storage::Backend& store,
                                                      http::ResponseWriter& w, http::Request& req,
                                                      const std::string& hash, const std::string& client) {
    std::optional<std::string> fh;
    if (crypto::is_lower_hex(hash, 64))
        fh = hash;
    else if (crypto::is_lower_hex(hash, 40))
        fh = records.file_hash_by_info_hash(hash);
    // Each nullopt in this function makes WebSeedHandler start over with prepare_file_request on
    // the same response, so nothing may be written before plan_file_request is reached.
    if (!fh) return std::nullopt;
    // No row also covers a requester who may not read the file; the slower path then makes the
    // access check and writes the refusal.
    auto row = store.cached_readable_file(*fh, middleware::GetUser(req));
    if (!row) return std::nullopt;
    auto m = catalog::get_metadata_from_record(records, *row, catalog::RecordPart::content);
    if (!m) return std::nullopt;
    return plan_file_request(w, hash, client, std::move(*m));
}

http::Task<void> send_piece(http::ResponseWriter& w, const WebSeedPlan& plan, const std::string& hash,
                            const std::string& client) {
    // A view into the piece that the plan keeps alive; the caller must hold the plan until this
    // coroutine ends.
    const std::string_view data(*plan.piece);
    // Slices of the cached piece, so the connection never copies more than one at a time.
    constexpr std::size_t kSendSlice = 256 * 1024;
    auto rest = data.substr(static_cast<std::size_t>(plan.start), static_cast<std::size_t>(plan.length));
    // A rest of 600 KiB goes out as 256, 256 and 88 KiB. When a send fails the coroutine returns
    // at once, so neither counter below is raised for a broken transfer.
    while (!rest.empty()) {
        auto slice = rest.substr(0, kSendSlice);
        if (!co_await http::send(w, slice)) {
            if (plan.ranged)
                logx::logf("WebSeed range request write error: {}", "connection closed");
            else
                logx::logf("WebSeed piece {} write error for {}: {}", plan.piece_index, client, "connection closed");
            co_return;
        }
        rest.remove_prefix(slice.size());
    }
    // A range adds to the bytes only; pieces_served counts pieces that were sent whole.
    if (plan.ranged) {
        updateWebSeedStats(hash, "bytes_served", plan.length);
        co_return;
    }
    updateWebSeedStats(hash, "pieces_served", 1);
    updateWebSeedStats(hash, "bytes_served", plan.length);
    logx::debugf("WebSeed served piece {} ({} bytes) to {}", plan.piece_index, plan.length, client);
}

http::Task<void> send_file(storage::Backend& store, http::ResponseWriter& w, const http::Request& req,
                           const WebSeedPlan& plan, const std::string& hash, const std::string& client) {
    const catalog::FileRecord& m = *plan.file;
    // Gives a refused range the same error form as piece requests, in place of a body.
    catalog::RangeRefusal refuse = [](http::ResponseWriter& rw, const streaming::RangeDecision& d) {
        writeErrorResponse(rw, ErrInvalidRange, d.Error);
    };
    auto out = co_await catalog::send_stored_response(store, w, req, m, refuse);
    // sent has two layers: an empty outer value is answered as overload, and the inner result
    // holds either a read error or the number of bytes sent.
    if (!out.sent) {
        if (!w.header_written()) http::overloaded(w);
        co_return;
    }
    if (!*out.sent) {
        logx::logf("Warning: WebSeed read of {} failed: {}", logx::short_id(m.file.Hash), out.sent->error().message());
        // Once the header is out the status cannot change any more, so a later failure is only
        // logged.
        if (!w.header_written())
            writeError(w, 500, "Failed to read file", out.sent->error().message(), "storage_failed_error");
        co_return;
    }
    const auto& d = out.decision;
    // Limited to GET with 200 or 206, because a HEAD response has no body and would look cut
    // short.
    if (req.method == "GET" && (d.Status == 200 || d.Status == 206) && **out.sent < d.Length)
        logx::logf("Warning: WebSeed response for {} ended after {} of {} bytes to {}", logx::short_id(m.file.Hash),
                   **out.sent, d.Length, client);
    if (**out.sent > 0) updateWebSeedStats(hash, "bytes_served", **out.sent);
}

}  // namespace

void set_piece_fetch_observer(std::function<void(const std::string&)> observer) {
    std::lock_guard l(observer_mu);
    fetch_observer = std::move(observer);
}

util::Result<std::string> getFileHashFromInfoHash(const catalog::MetadataStore& records, storage::Backend& store,
                                                  const std::string& hash) {
    // A file hash is returned without checking that the file exists; callers find that out when
    // they load its metadata. Hex digits in upper case match neither form and end in the error.
    if (crypto::is_lower_hex(hash, 64)) return hash;
    if (crypto::is_lower_hex(hash, 40)) {
        if (auto fh = catalog::file_hash_by_info_hash(records, store, hash)) return std::move(*fh);
    }
    return util::Error("file not found for info hash: " + hash);
}

util::Result<PieceData> getPieceData(catalog::MetadataStore& records, storage::Backend& store, PieceCache& cache,
                                     const std::string& hash, int64_t index) {
    auto fh = getFileHashFromInfoHash(records, store, hash);
    if (!fh) return fh.error();
    auto m = catalog::getMetadata(records, store, *fh);
    if (!m) return util::Error("metadata not found: " + m.error().message());
    const int64_t piece_length = torrent::calculatePieceLength(m->file.Size);
    const int64_t pieces = torrent::piece_count(m->file.Size, piece_length);
    // Must come before the offset is computed: the index comes straight from the URL, and a huge
    // one would overflow the multiplication by piece_length.
    if (index < 0 || index >= pieces)
        return util::Error("piece index " + std::to_string(index) + " out of range (0-" + std::to_string(pieces - 1) +
                           ")");
    if (!m->TorrentInfo) return util::Error("torrent info not available");

    // Keyed by file hash: the info-hash and file-hash forms of a URL share their pieces.
    const std::string key = *fh + ":" + std::to_string(index);
    // Looks without the load lock first, so a cached piece is answered without waiting for anyone.
    // The counters take the hash as the URL gave it, although the cache key uses the file hash.
    if (auto hit = cache.getPieceFromCache(key)) {
        updateWebSeedStats(hash, "cache_hits", 1);
        return PieceData{std::move(hit), std::move(*m)};
    }
    PieceLoadGuard guard(key);
    // Looks again because another request may have stored the piece while this one waited for the
    // guard. If the cache did not keep it, the waiting requests load it one after another.
    if (auto hit = cache.getPieceFromCache(key)) {
        updateWebSeedStats(hash, "cache_hits", 1);
        return PieceData{std::move(hit), std::move(*m)};
    }
    // With a file of 1000000 bytes and pieces of 262144, index 3 starts at 786432 and is 213568
    // bytes long; the earlier pieces have the full length.
    const int64_t offset = index * piece_length;
    const int64_t expected = std::min(piece_length, m->file.Size - offset);
    auto data = std::make_shared<std::string>();
    data->reserve(static_cast<std::size_t>(expected));
    // The sink accepts everything, so only an error or content that ends early can leave the piece
    // incomplete. The last argument turns on the observer for chunk reads.
    auto got = read_file_range(
        store, *m, offset, expected,
        [&](std::string_view d) {
            data->append(d);
            return true;
        },
        true);
    if (!got) {
        updateWebSeedStats(hash, "cache_misses", 1);
        return util::Error("failed to retrieve piece " + std::to_string(index) + ": " + got.error().message());
    }
    // Checked before the piece is cached, so a truncated one is never stored and served to later
    // requests.
    if (static_cast<int64_t>(data->size()) != expected)
        return util::Error("piece size mismatch: expected " + std::to_string(expected) + ", got " +
                           std::to_string(data->size()));
    std::shared_ptr<const std::string> piece = std::move(data);
    // The pointer that comes back replaces the local one, because it is the copy whose bytes the
    // cache counts until the send lets go of it.
    piece = cache.cachePiece(key, std::move(piece));
    updateWebSeedStats(hash, "cache_misses", 1);
    return PieceData{std::move(piece), std::move(*m)};
}

http::Handler WebSeedHandler(std::shared_ptr<storage::Backend> store, std::shared_ptr<catalog::MetadataStore> records,
                             std::shared_ptr<PieceCache> pieces) {
    return [store, records, pieces](http::ResponseWriter& w, http::Request& req) -> http::Task<void> {
        if (auto s = validateHTTPMethod(req, {"GET", "HEAD"}); !s) {
            writeErrorResponse(w, ErrMethodNotAllowed, s.error().message());
            co_return;
        }
        const std::string hash = req.var("hash");
        const std::string client = detectBitTorrentClient(req);
        updateWebSeedStats(hash, "request", 0);
        // The route variable alone decides between the two kinds of request.
        const bool piece = req.vars.count("piece") > 0;
        std::optional<WebSeedPlan> plan;
        // Pieces skip the attempt from memory, since a cache miss reads chunks and that may block.
        if (!piece) plan = prepare_known_file_request(*records, *store, w, req, hash, client);
        if (!plan) {
            // The lambda may refer to locals of this coroutine, which stays suspended until the
            // result is there.
            plan = co_await http::offload([&] {
                return piece ? prepare_piece_request(*records, *store, *pieces, w, req, hash, client)
                             : prepare_file_request(*records, *store, w, req, hash, client);
            });
            // Both prepare functions return a plan, so an empty one here means that offload did
            // not deliver a result.
            if (!plan) {
                http::overloaded(w);
                co_return;
            }
        }
        // The plan stays in this coroutine's frame during the sends below, which take it by
        // reference.
        if (plan->answered) co_return;
        if (piece)
            co_await send_piece(w, *plan, hash, client);
        else
            co_await send_file(*store, w, req, *plan, hash, client);
    };
}

}  // namespace webseed
