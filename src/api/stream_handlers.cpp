/*
 * Serves stored files for playback: byte ranges of the original or transcoded file, HLS playlists
 * and segments, thumbnails, and the state of a transcoding job. Each route first settles method,
 * hash and access, then builds a plan that either has answered the request or carries what is to
 * be sent. Work that may block runs on the blocking pool through http::offload, and the body is
 * then sent from a coroutine. A streamed file whose record is already in memory skips the pool.
 * The handlers share one StreamingContext, which is not changed after it is built.
 */
#include "api/stream_handlers.h"
#include "http/json_response.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "api/errors.h"
#include "catalog/access.h"
#include "catalog/content_send.h"
#include "http/content_headers.h"
#include "http/offload.h"
#include "json/json.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "streaming/hls_playlist.h"
#include "streaming/media.h"
#include "transcoding/hls_cache.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace api {
namespace {

// Method, hash and access, the common front of the per-file playback routes; false when the
// request has been answered.
bool admit(const StreamingContext& ctx, http::ResponseWriter& w, const http::Request& req,
           std::initializer_list<std::string_view> methods) {
    // The cheap checks come first; storage is asked about access only for a request with a valid
    // method and hash.
    if (auto s = validateHTTPMethod(req, methods); !s) {
        writeErrorResponse(w, ErrMethodNotAllowed, s.error().message());
        return false;
    }
    const std::string hash = req.var("hash");
    if (auto s = validateFileHash(hash); !s) {
        writeErrorResponse(w, ErrInvalidFileHash, s.error().message());
        return false;
    }
    // The requester comes from the auth middleware in front of the route. A refusal is written by
    // admit_reader, as the meaning of false here requires.
    return catalog::admit_reader(*ctx.storage, w, middleware::GetUser(req), hash);
}

// Fetches the file's record, or writes a 404 and returns nullopt. Callers run admit first, so the
// hash has been validated and access settled by then.
std::optional<catalog::FileRecord> lookup(const StreamingContext& ctx, http::ResponseWriter& w,
                                          const http::Request& req) {
    const std::string hash = req.var("hash");
    auto m = ctx.metadata(hash);
    if (!m) {
        writeErrorResponse(w, ErrFileNotFound, "No file found with hash: " + hash);
        return std::nullopt;
    }
    return std::move(*m);
}

// A shared cache may keep only what anyone may read.
void playback_headers(http::ResponseWriter& w, const catalog::FileRecord& m) {
    auto& h = w.header();
    h.set("Accept-Ranges", "bytes");
    h.set("Access-Control-Allow-Origin", "*");
    h.set("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
    h.set("Access-Control-Allow-Headers", "Range, Content-Type, Authorization");
    // Browsers hide Content-Range and Accept-Ranges from cross-origin scripts unless they are
    // named here, and a player needs them for seeking.
    h.set("Access-Control-Expose-Headers", "Content-Length, Content-Range, Accept-Ranges");
    h.set("Cache-Control", http::cache_policy_for(m.file.AccessLevel == storage::kAccessPublic, 3600));
    h.set("X-Content-Type-Options", "nosniff");
}

// Every chunk named and the chunks adding up to the file, so that a range maps onto them;
// false when the request has been answered.
bool chunk_layout_sound(http::ResponseWriter& w, const catalog::FileRecord& m) {
    // Example: chunks of 4, 4 and 2 bytes add up to 10 and match a file size of 10. With a
    // recorded size of 12 the request ends in a 500 before a byte is sent, since a range near the
    // end would have no chunk to come from.
    int64_t layout = 0;
    for (const auto& c : m.Chunks) {
        if (c.ChunkHash.empty()) {
            writeError(w, 500, "Invalid chunk hash", "Chunk " + std::to_string(c.ChunkIndex) + " has empty hash",
                       "internal_error");
            return false;
        }
        layout += c.Size;
    }
    if (layout != m.file.Size) {
        writeError(
            w, 500, "Invalid chunk range",
            "Stored chunks hold " + std::to_string(layout) + " bytes for file size " + std::to_string(m.file.Size),
            "internal_error");
        return false;
    }
    return true;
}

// The outcome of the checks before streaming. answered starts as true, so an early return or an
// empty {} means the response is already written; only a path that has set its headers clears it.
struct StreamPlan {
    bool answered = true;
    catalog::FileRecord file;
    std::unique_ptr<storage::ContentSource> transcoded;  // set: serve this instead of the stored bytes
};

// The transcoded MP4 opened with its headers; false when the request has been answered.
bool plan_transcoded(http::ResponseWriter& w, const std::string& path, const catalog::FileRecord& m, StreamPlan& plan) {
    // The result has two layers: an error if opening failed, and an empty optional if there is no
    // such file. Both end in a 500, with different reasons in the message.
    auto f = storage::open_local_file(path);
    if (!f || !*f) {
        const std::string why = f ? std::string("file does not exist") : f.error().message();
        writeError(w, 500, "Transcoded file unavailable", "Failed to open transcoded file: " + why, "internal_error");
        return false;
    }
    // Unwraps the result and then the optional. Headers are set only from here on, so a failed
    // open leaves none of them on the error response.
    plan.transcoded = std::move(**f);
    playback_headers(w, m);
    // A record without a name stays nameless instead of getting a bare "_transcoded.mp4".
    const std::string name =
        m.file.OriginalName.empty() ? std::string() : transcoded_download_name(m.file.OriginalName);
    http::set_stored_content_headers(w.header(), "video/mp4", name, "inline");
    return true;
}

// The stream of a file the requester may read: the checks on its record and the headers.
StreamPlan plan_stream(const StreamingContext& ctx, http::ResponseWriter& w, catalog::FileRecord&& m) {
    // The plan begins as answered, so each refusal below can simply return it after writing its
    // error.
    StreamPlan plan;
    // Blobs are not made of chunks, so both chunk checks are skipped for them. The size check
    // applies to either kind.
    const bool blob = m.file.StorageType == storage::kStorageBlob;
    if (!blob && m.Chunks.empty()) {
        writeError(w, 500, "No chunks found", "File metadata indicates no chunks available", "internal_error");
        return plan;
    }
    if (m.file.Size < 1) {
        writeError(w, 500, "Invalid file size", "File metadata indicates invalid size", "internal_error");
        return plan;
    }
    if (!blob && !chunk_layout_sound(w, m)) return plan;
    // A finished transcoded version takes precedence over the stored bytes. If its path is known
    // but the file cannot be opened, the request fails with a 500; it does not fall back to the
    // original.
    if (ctx.transcoding && m.StreamingInfo && m.StreamingInfo->IsVideo) {
        const std::string path = ctx.transcoding->GetTranscodedPath(m.file.Hash);
        if (!path.empty()) {
            logx::logf("Serving transcoded version for {}", m.file.Hash);
            if (!plan_transcoded(w, path, m, plan)) return plan;
            // The record is moved into the plan last, because setting the headers still reads it.
            plan.answered = false;
            plan.file = std::move(m);
            return plan;
        }
        // The status is asked for the log line alone. Whatever it says, the original is served
        // from here on.
        const std::string status = ctx.transcoding->GetTranscodingStatus(m.file.Hash);
        if (status != "unknown" && status != "disabled")
            logx::logf("Transcoded version not ready for {}, status: {} - serving original chunks", m.file.Hash,
                       status);
    }
    playback_headers(w, m);
    auto& h = w.header();
    h.set("Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT");
    // The type found when the video was examined wins; without one it is derived from the file
    // name and the recorded type.
    const std::string type = m.StreamingInfo && !m.StreamingInfo->MimeType.empty()
                                 ? m.StreamingInfo->MimeType
                                 : streaming::stored_media_type(m.file.OriginalName, m.file.ContentType);
    http::set_stored_content_headers(h, type, m.file.OriginalName, "inline");
    plan.answered = false;
    plan.file = std::move(m);
    return plan;
}

// The full path, run on the blocking pool. The empty plans returned here count as answered,
// because admit or lookup has already written the refusal.
StreamPlan prepare_stream(const StreamingContext& ctx, http::ResponseWriter& w, const http::Request& req) {
    if (!admit(ctx, w, req, {"GET", "HEAD"})) return {};
    auto m = lookup(ctx, w, req);
    if (!m) return {};
    return plan_stream(ctx, w, std::move(*m));
}

// The stream from memory alone, on the connection's strand: a readable file whose record is
// at hand and which needs no word from the transcoder (which asks the database). nullopt,
// with nothing written, otherwise.
std::optional<StreamPlan> prepare_known_stream(const StreamingContext& ctx, http::ResponseWriter& w,
                                               const http::Request& req) {
    // Other methods are left to the full path, which writes the proper refusal; this function must
    // not answer before it is sure to handle the request.
    if (!ctx.cached_readable || (req.method != "GET" && req.method != "HEAD")) return std::nullopt;
    const std::string hash = req.var("hash");
    // An invalid hash also goes to the full path, where admit words the error.
    if (!validateFileHash(hash)) return std::nullopt;
    auto m = ctx.cached_readable(hash, middleware::GetUser(req));
    if (!m) return std::nullopt;
    // plan_stream would ask the transcoder about a video, and that must not happen on the
    // connection's strand.
    if (ctx.transcoding && m->StreamingInfo && m->StreamingInfo->IsVideo) return std::nullopt;
    // From here a response may be written: a broken record gives an answered plan, not nullopt, so
    // the caller does not run the full path on top of it.
    return plan_stream(ctx, w, std::move(*m));
}

void refuse_range(http::ResponseWriter& w, const streaming::RangeDecision& d) {
    writeErrorResponse(w, ErrInvalidRange, "Invalid range header: " + d.Error);
}

// The printed warnings of a stream that ended early.
void report_stream(const catalog::RangeOutcome& out, const http::Request& req, const std::string& hash) {
    // sent is an optional around a result around a byte count. Empty means there is no transfer to
    // report on, an error means the transfer failed, and a count may still be short.
    if (!out.sent) return;
    if (!*out.sent) {
        logx::printf("Warning: Failed to stream {}: {}", logx::short_id(hash), out.sent->error().message());
        return;
    }
    const auto& d = out.decision;
    // Example: a Length of 1000 with 400 bytes sent is logged, 1000 sent is not. HEAD requests and
    // other statuses are left out, since they have no body of that length to compare with.
    if (req.method != "GET" || (d.Status != 200 && d.Status != 206) || **out.sent >= d.Length) return;
    if (d.Status == 206)
        logx::printf("Warning: Client disconnected during range request: {}", "connection closed");
    else
        logx::printf("Warning: Client disconnected during streaming: {}", "connection closed");
}

// The file behind an HLS route: method, hash, access, a video record. Empty when the request
// has been answered; public tells whether anyone may read the file.
struct HLSFile {
    // Empty means the request has been answered; callers test this field, not a separate flag.
    std::string hash;
    bool is_public = false;
};
// The checks run from the request to the server: access, record, video, and last whether HLS is
// available. A file that is no video thus gets its 400 even while HLS is switched off.
HLSFile admit_video(const StreamingContext& ctx, http::ResponseWriter& w, const http::Request& req) {
    if (!admit(ctx, w, req, {"GET", "HEAD"})) return {};
    auto m = lookup(ctx, w, req);
    if (!m) return {};
    if (!m->StreamingInfo || !m->StreamingInfo->IsVideo) {
        writeError(w, 400, "File not suitable for streaming", "File does not have streaming metadata",
                   "unsupported_error");
        return {};
    }
    // Without a cache, hls_off holds the reason given to the client. Past this point ctx.hls is
    // known to be set, which plan_hls relies on.
    if (!ctx.hls) {
        writeError(w, 503, "HLS not available", ctx.hls_off, "unavailable_error");
        return {};
    }
    return {m->file.Hash, m->file.AccessLevel == storage::kAccessPublic};
}

// An HLS file of a video the requester may read: its rendition looked up (its job started
// when there is none) and the file opened. answered when the request has been answered.
struct HLSPlan {
    // Three outcomes are possible: answered, pending with nothing written, or neither, in which
    // case source is set.
    bool answered = true;
    bool pending = false;  // the rendition is being made; nothing written yet
    HLSFile file;
    std::unique_ptr<storage::ContentSource> source;
};

// Turns the cache's error into a status: busy is temporary and gets a 503 with Retry-After,
// invalid means this video cannot be segmented and gets a 415, and the rest become a 500.
void write_hls_failure(http::ResponseWriter& w, const util::Error& e) {
    if (e.code() == util::Errc::busy) {
        w.header().set("Retry-After", "10");
        writeError(w, 503, "HLS busy", e.message(), "unavailable_error");
    } else if (e.code() == util::Errc::invalid) {
        writeError(w, 415, "HLS not available for this video", e.message(), "unsupported_error");
    } else {
        writeError(w, 500, "HLS segmenting failed", e.message(), "internal_error");
    }
}

// Called once from the blocking pool and then again on each poll of serve_hls. It must therefore
// write nothing while the rendition is pending, or a later call would answer the request a second
// time.
HLSPlan plan_hls(const StreamingContext& ctx, http::ResponseWriter& w, const std::string& name, const HLSFile& file) {
    HLSPlan plan;
    plan.file = file;
    const std::string& hash = file.hash;
    const auto found = ctx.hls->Get(hash);
    if (found.state == transcoding::HLSCache::Lookup::State::failed) {
        write_hls_failure(w, found.error);
        return plan;
    }
    if (found.state == transcoding::HLSCache::Lookup::State::pending) {
        plan.answered = false;
        plan.pending = true;
        return plan;
    }
    // The name is joined to the folder as it stands, so serve_hls has to check it first: it is
    // either the playlist's constant name or a segment name that segment_content_type recognises.
    auto f = storage::open_local_file(found.folder + "/" + name);
    if (!f) {
        writeError(w, 500, "HLS file unavailable", "Failed to open " + name + ": " + f.error().message(),
                   "internal_error");
        return plan;
    }
    // The rendition exists but this file does not. For the playlist the whole rendition counts as
    // lost and the caller polls again; for a segment it is a plain 404, as when a player asks for
    // a number past the end.
    if (!*f) {
        if (name == transcoding::kPlaylistName) {
            // Removed behind the cache's back: made again.
            ctx.hls->forget(hash);
            plan.answered = false;
            plan.pending = true;
            return plan;
        }
        writeError(w, 404, "Segment not found", "HLS segment '" + name + "' not found", "not_found_error");
        return plan;
    }
    plan.source = std::move(**f);
    plan.answered = false;
    return plan;
}

// The answer while a rendition is being made: come back shortly.
void write_pending(http::ResponseWriter& w) {
    w.header().set("Retry-After", "2");
    writeError(w, 503, "HLS being prepared", "The video is being prepared for HLS; retry shortly", "unavailable_error");
}

// Serves one file of a video's HLS rendition: the playlist, the init section or a segment. A
// first request waits up to ctx.hlsWait for the rendition without holding a thread, then is
// told to retry.
http::Task<void> serve_hls(std::shared_ptr<const StreamingContext> ctx, http::ResponseWriter& w, http::Request& req,
                           bool playlist) {
    const std::string name = playlist ? std::string(transcoding::kPlaylistName) : req.var("segment");
    // The lambda refers to w, req and name in the coroutine's frame. They stay valid because the
    // coroutine is suspended until the work is done.
    auto plan = co_await http::offload([&]() -> HLSPlan {
        // The name check comes before the lookup, but admit still runs ahead of the 400, so a
        // requester without access gets the access error and not the one about the segment name.
        if (!playlist && streaming::segment_content_type(name).empty()) {
            if (!admit(*ctx, w, req, {"GET", "HEAD"})) return {};
            writeError(w, 400, "Invalid segment format", "Segment URI must be init.mp4 or segment_N.m4s",
                       "validation_error");
            return {};
        }
        const HLSFile file = admit_video(*ctx, w, req);
        if (file.hash.empty()) return {};
        return plan_hls(*ctx, w, name, file);
    });
    // No plan at all means the pool did not take the work, which is different from a plan that has
    // answered.
    if (!plan) {
        http::overloaded(w);
        co_return;
    }
    // The clock starts after the first lookup, so time spent queueing for the pool is not taken
    // from the wait.
    const auto until = std::chrono::steady_clock::now() + ctx->hls_wait;
    // Polls every 100 ms, so a wait of one second allows about ten further lookups. The deadline
    // is tested before sleeping: with a wait of zero a pending rendition gets its 503 at once.
    while (!plan->answered && plan->pending) {
        if (std::chrono::steady_clock::now() >= until) {
            write_pending(w);
            co_return;
        }
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(100));
        auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        // The timer was cancelled and nothing has been written, so there is no point in going on
        // with the request.
        if (ec) co_return;
        // The lookup is in memory; opening the file is one open(2) of a local file.
        plan = plan_hls(*ctx, w, name, plan->file);
    }
    // Covers a refusal from the first plan as well as one from a later poll, such as a job that
    // failed while the client waited.
    if (plan->answered) co_return;
    // The plan owns the opened file and lives in the coroutine's frame until sending ends, so the
    // reference stays valid.
    const storage::ContentSource& f = *plan->source;
    auto& h = w.header();
    h.set("Content-Type", playlist ? "application/vnd.apple.mpegurl" : streaming::segment_content_type(name));
    h.set("Access-Control-Allow-Origin", "*");
    h.set("Access-Control-Allow-Methods", "GET, HEAD");
    h.set("Access-Control-Allow-Headers", "Range");
    // A shared cache may keep what anyone may read, and nothing else.
    const std::string age = playlist ? "max-age=300" : "max-age=3600";
    h.set("Cache-Control", (plan->file.is_public ? "public, " : "private, ") + age);
    h.set("X-Content-Type-Options", "nosniff");
    h.set("Content-Security-Policy", std::string(http::kStoredContentPolicy));
    // HEAD and GET share the headers up to here, including the length; HEAD stops right after
    // them.
    h.set("Content-Length", std::to_string(f.size()));
    w.write_header(200);
    if (req.method == "HEAD") co_return;
    auto sent = co_await catalog::send_file_range(w, f, 0, f.size());
    // The headers are out by now, so a short transfer can only be logged.
    if (sent && *sent && **sent < f.size())
        logx::printf("Warning: Failed to write HLS file {} to client: {}", name, "connection closed");
}

// The thumbnail opened on the blocking pool; null when the request has been answered.
std::unique_ptr<storage::ContentSource> open_thumbnail(const StreamingContext& ctx, http::ResponseWriter& w,
                                                       const http::Request& req) {
    if (auto s = validateHTTPMethod(req, {"GET"}); !s) {
        writeErrorResponse(w, ErrMethodNotAllowed, s.error().message());
        return nullptr;
    }
    // Only 64 hex characters pass: the name cannot leave the directory.
    const std::string hash = req.var("hash");
    if (auto s = validateFileHash(hash); !s) {
        writeErrorResponse(w, ErrInvalidFileHash, s.error().message());
        return nullptr;
    }
    // Access is settled before the disk is looked at, so a requester who may not read the file
    // does not learn whether it has a thumbnail.
    if (!catalog::admit_reader(*ctx.storage, w, middleware::GetUser(req), hash)) return nullptr;
    const std::string path = ctx.thumbnails_dir + "/" + hash + ".jpg";
    struct stat st {};
    // stat separates a thumbnail that does not exist, a 404, from one that cannot be reached, a
    // 500. ENOTDIR belongs to the first group: part of the path is not a directory, so the file
    // cannot be there.
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            writeError(w, 404, "Thumbnail not found", "Thumbnail for hash " + hash + " not found", "not_found_error");
        else
            writeError(w, 500, "Failed to access thumbnail",
                       std::string("Failed to check thumbnail: ") + std::strerror(errno), "internal_error");
        return nullptr;
    }
    // Anything but a regular file becomes an error without being opened; opening a FIFO, for one,
    // could block the pool thread until a writer appears.
    auto f =
        S_ISREG(st.st_mode)
            ? storage::open_local_file(path)
            : util::Result<std::optional<std::unique_ptr<storage::ContentSource>>>(util::Error("not a regular file"));
    if (!f || !*f) {
        writeError(w, 500, "Failed to open thumbnail",
                   "Failed to open thumbnail file: " + (f ? std::string("file does not exist") : f.error().message()),
                   "internal_error");
        return nullptr;
    }
    // Reached only with an open file. The status line is written here on the pool, so
    // ThumbnailHandler has nothing left to send but the body.
    http::set_stored_content_headers(w.header(), "image/jpeg", "", "");
    w.header().set("Cache-Control", "public, max-age=86400");
    w.header().set("Content-Length", std::to_string((**f)->size()));
    w.write_header(200);
    return std::move(**f);
}

// Builds the status report field by field; which fields appear depends on whether the file is a
// video, whether there is a transcoder and what state the job is in. A file that is no video still
// gets a 200, with a message in place of a status.
void serve_transcoding_status(const StreamingContext& ctx, http::ResponseWriter& w, http::Request& req) {
    if (!admit(ctx, w, req, {"GET"})) return;
    auto m = lookup(ctx, w, req);
    if (!m) return;
    const std::string& hash = m->file.Hash;
    json::Value v;
    v["file_hash"] = hash;
    const bool video = m->StreamingInfo && m->StreamingInfo->IsVideo;
    v["is_video"] = video;
    v["transcoding_enabled"] = ctx.transcoding != nullptr;
    if (!video) {
        v["message"] = "File is not a video or video info unavailable";
    } else {
        v["original_file"] = m->file.OriginalName;
        // Without a transcoder the status reads "disabled". The manager pointer is tested again
        // before each later use, because it may be null all the way down.
        const std::string status = ctx.transcoding ? ctx.transcoding->GetTranscodingStatus(hash) : "disabled";
        v["status"] = status;
        if (!ctx.transcoding)
            v["message"] = "Transcoding is not enabled";
        else if (status == "queued")
            v["message"] = "Video is queued for transcoding";
        else if (status == "processing")
            v["message"] = "Video is being transcoded";
        else if (status == "failed")
            v["message"] = "Transcoding failed - serving original";
        else if (status != "completed" && status != "web_compatible")
            v["message"] = "Transcoding status unknown";
        if (ctx.transcoding && status == "failed") {
            if (auto why = ctx.transcoding->get_transcoding_error(hash); !why.empty()) v["error"] = why;
        }
        // Both finished states may have a size to report. An empty path gives transcoded_available
        // as false and leaves size and path out.
        if (ctx.transcoding && (status == "completed" || status == "web_compatible")) {
            const std::string path = ctx.transcoding->GetTranscodedPath(hash);
            v["transcoded_available"] = !path.empty();
            std::error_code ec;
            // The overload with an error code does not throw. If the file has vanished since the
            // path was handed out, ec is set and the size is left out, while the report itself
            // still succeeds.
            const auto size = path.empty() ? 0 : std::filesystem::file_size(path, ec);
            if (!path.empty() && !ec) {
                v["transcoded_size"] = static_cast<int64_t>(size);
                // Just the file name is reported, so the server's directory layout stays out of
                // the response.
                v["transcoded_path"] = std::filesystem::path(path).filename().string();
            }
        }
        if (ctx.transcoding && (status == "queued" || status == "processing")) {
            // found is false when the manager has no progress for this hash, for instance if the
            // job ended after the status was read; both fields are then left out.
            if (auto [progress, found] = ctx.transcoding->GetJobProgress(hash); found) {
                v["progress"] = progress;
                // The job id is formed from the hash here, not read from the manager.
                v["job_id"] = "transcode_" + hash;
            }
        }
    }
    w.header().set("Content-Type", "application/json");
    http::write_json(w, 200, v);
}

}  // namespace

// Cuts the extension by its length and appends the new ending. With ".mov" as the extension of
// "clip.mov", 8 - 4 = 4 characters remain and the result is "clip_transcoded.mp4". A name without
// an extension keeps all its characters.
std::string transcoded_download_name(const std::string& file_name) {
    const std::string ext = streaming::file_extension(file_name);
    const std::string stem = file_name.substr(0, file_name.size() - ext.size());
    return stem + "_transcoded.mp4";
}

// Ties the stores, the transcoder and the HLS cache into the context the handlers share. It is
// returned as const, so requests on several threads can read it without a lock. transcoding and
// hls may be null, and the handlers test for that.
std::shared_ptr<const StreamingContext> new_streaming_context(
    std::shared_ptr<storage::Backend> store, std::shared_ptr<catalog::MetadataStore> records,
    std::shared_ptr<transcoding::TranscodingManager> transcoding, std::string thumbnails_dir,
    std::shared_ptr<transcoding::HLSCache> hls, std::string hls_off) {
    auto ctx = std::make_shared<StreamingContext>();
    ctx->storage = store;
    // The closures take their own shares of store and records, which is why those two are copied
    // here while the later arguments are moved.
    ctx->metadata = [store, records](const std::string& hash) { return catalog::getMetadata(*records, *store, hash); };
    ctx->cached_readable = [store, records](const std::string& hash,
                                            const std::string& requester) -> std::optional<catalog::FileRecord> {
        // nullopt says that memory alone cannot settle the request, not that access is refused;
        // the full path then decides.
        auto row = store->cached_readable_file(hash, requester);
        if (!row) return std::nullopt;
        return catalog::get_metadata_from_record(*records, *row, catalog::RecordPart::playback);
    };
    ctx->transcoding = std::move(transcoding);
    ctx->thumbnails_dir = std::move(thumbnails_dir);
    ctx->hls = std::move(hls);
    ctx->hls_off = std::move(hls_off);
    return ctx;
}

http::Handler StreamingHandler(std::shared_ptr<const StreamingContext> ctx) {
    // The coroutine reads ctx from the closure, not from its own frame, so the handler object has
    // to outlive the requests it has started.
    return [ctx](http::ResponseWriter& w, http::Request& req) -> http::Task<void> {
        // Tries memory first; a pool thread is used only when that gives no plan.
        std::optional<StreamPlan> plan = prepare_known_stream(*ctx, w, req);
        if (!plan) {
            plan = co_await http::offload([&] { return prepare_stream(*ctx, w, req); });
            // Still empty after the offload means the pool did not take the work.
            if (!plan) {
                http::overloaded(w);
                co_return;
            }
        }
        if (plan->answered) co_return;
        const catalog::RangeRefusal refuse = refuse_range;
        if (plan->transcoded) {
            const storage::ContentSource& f = *plan->transcoded;
            // The sender refers to the opened file inside plan, which stays in this frame until
            // the transfer has ended.
            catalog::RangeSender send = [&](int64_t offset, int64_t length) {
                return catalog::send_file_range(w, f, offset, length);
            };
            const std::string no_tag;
            auto out = co_await catalog::send_range_response(w, req, f.size(), no_tag, refuse, send);
            // The status and method tests confine the warning to responses that carry a body of
            // Length bytes; a short count there means the client left early.
            if (out.sent && *out.sent && req.method == "GET" && **out.sent < out.decision.Length &&
                (out.decision.Status == 200 || out.decision.Status == 206))
                logx::logf("Error serving transcoded file: {}", "connection closed");
            co_return;
        }
        auto out = co_await catalog::send_stored_response(*ctx->storage, w, req, plan->file, refuse);
        // No transfer result and no header sent: the work found no room, and the client can still
        // be given a proper answer.
        if (!out.sent && !w.header_written()) {
            http::overloaded(w);
            co_return;
        }
        // The transfer failed before the header went out, so a 500 is still possible.
        // Content-Length has to go first, as it describes the file and not the error body.
        if (out.sent && !*out.sent && !w.header_written()) {
            w.header().del("Content-Length");
            writeError(w, 500, "Chunk retrieval failed", "Failed to retrieve file: " + out.sent->error().message(),
                       "storage_failed_error");
            co_return;
        }
        // By now a header is out or the transfer went through, so what remains is to log an early
        // end.
        report_stream(out, req, plan->file.file.Hash);
    };
}

http::Handler HLSPlaylistHandler(std::shared_ptr<const StreamingContext> ctx) {
    return [ctx](http::ResponseWriter& w, http::Request& req) -> http::Task<void> {
        co_await serve_hls(ctx, w, req, true);
    };
}

http::Handler HLSSegmentHandler(std::shared_ptr<const StreamingContext> ctx) {
    // Here the file name comes from the route's segment variable, while the playlist handler uses
    // a fixed name. serve_hls takes its own share of ctx, so it does not depend on this closure.
    return [ctx](http::ResponseWriter& w, http::Request& req) -> http::Task<void> {
        co_await serve_hls(ctx, w, req, false);
    };
}

http::Handler TranscodingStatusHandler(std::shared_ptr<const StreamingContext> ctx) {
    // The work is synchronous and asks storage and the transcoder, so the whole handler runs on
    // the blocking pool.
    return http::blocking(
        [ctx](http::ResponseWriter& w, http::Request& req) { serve_transcoding_status(*ctx, w, req); });
}

http::Handler ThumbnailHandler(std::shared_ptr<const StreamingContext> ctx) {
    return [ctx](http::ResponseWriter& w, http::Request& req) -> http::Task<void> {
        auto f = co_await http::offload([&] { return open_thumbnail(*ctx, w, req); });
        // Two different empties: no value means the pool did not take the work and a response is
        // still owed; a null pointer inside means open_thumbnail has already answered.
        if (!f) {
            http::overloaded(w);
            co_return;
        }
        if (!*f) co_return;
        // The reference points into f, which this frame holds until the file has been sent.
        const storage::ContentSource& reader = **f;
        auto sent = co_await catalog::send_file_range(w, reader, 0, reader.size());
        if (sent && *sent && **sent < reader.size()) logx::printf("Error serving thumbnail: {}", "connection closed");
    };
}

}  // namespace api
