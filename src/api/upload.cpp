#include "api/upload.h"
#include "util/strings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "api/errors.h"
#include "api/torrent_links.h"
#include "catalog/catalog.h"
#include "http/multipart.h"
#include "http/offload.h"
#include "http/json_response.h"
#include "json/json.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "middleware/auth.h"

namespace api {
namespace {

// File parts above this are spooled to disk while they arrive, so an upload holds at most
// this much of its file in memory.
constexpr int64_t kMaxFormMemory = 1 << 20;
constexpr std::size_t kMaxDHTNodes = 10;
constexpr auto kPublishAnswerWait = std::chrono::seconds(5);

std::vector<torrent::DHTNode> bootstrapNodes(UploadGateway& g) {
    std::vector<torrent::DHTNode> out;
    if (auto b = g.dhtBootstrap())
        for (auto& n : b->GetBootstrapNodes()) out.push_back({std::move(n.IP), n.Port});
    return out;
}

struct Upload {
    const http::FormFile& file;
    std::string name;
    std::string content_type;
    std::string owner;
    std::string base;  // what links name the gateway by, for this request
};

std::string size_text(int64_t size, int64_t limit) {
    return "File size " + std::to_string(size) + " bytes exceeds maximum allowed size of " + std::to_string(limit) +
           " bytes";
}

// Announces the file when publishing is on: the torrent event with nostr.publish_nip35, the
// video event for videos with nostr.publish_nip71. The answer waits for the relays at most
// kPublishAnswerWait in all; they go on in the background. The id of the first event a relay
// accepted (the torrent event's when both were), or "".
std::string publish(UploadGateway& g, const std::string& base, nostr::TorrentEventData data,
                    const std::optional<catalog::VideoDescription>& video, const char* failure_warning) {
    auto publisher = g.nostrPublisher();
    if (!publisher) return "";
    const auto& cfg = g.GetConfig();
    if (video) {
        data.StreamURL = base + "/api/stream/" + data.BlossomHash;
        data.HLSPlaylistURL = base + "/api/stream/" + data.BlossomHash + "/playlist.m3u8";
        data.Duration = static_cast<int64_t>(video->info.Duration);
        data.VideoCodec = "h264";
        data.MimeType = video->info.MimeType;
    }
    const auto answer_by = std::chrono::steady_clock::now() + kPublishAnswerWait;
    std::string id;
    if (cfg.nostr.publish_nip35) {
        if (auto ev = publisher->PublishTorrentAnnouncement(answer_by, data); !ev)
            logx::printf("{}{}", failure_warning, ev.error().message());
        else
            id = ev->id;
    }
    if (cfg.nostr.publish_nip71 && video) {
        auto ev = publisher->CreateNIP71VideoEvent(data);
        if (!ev) {
            logx::printf("Warning: Failed to create NIP-71 video event: {}", ev.error().message());
        } else if (auto s = publisher->PublishEvent(answer_by, *ev); !s) {
            logx::printf("Warning: Failed to publish NIP-71 video event: {}", s.error().message());
        } else {
            logx::printf("Published NIP-71 video event: {}", ev->id);
            if (id.empty()) id = ev->id;
        }
    }
    return id;
}

std::string megabytes(int64_t size) { return fmt::format("{:.2f}", static_cast<double>(size) / 1048576.0); }

void respond(http::ResponseWriter& w, const std::string& file_hash, const char* message,
             const std::string& info_hash, const std::string& magnet, const std::string& event_id) {
    json::Ordered r;
    r["file_hash"] = file_hash;
    r["message"] = message;
    if (!info_hash.empty()) r["torrent_hash"] = info_hash;
    if (!magnet.empty()) r["magnet_link"] = magnet;
    if (!event_id.empty()) r["nostr_event_id"] = event_id;
    http::write_json(w, 200, r);
}

// An upload that found its content already stored answers with that file; a delete of it
// that commits before the answer is ready makes the upload store its own copy again, so the
// uploader of an answered upload can read what it uploaded.
enum class Stored { answered, deleted };
constexpr int kStoreAttempts = 3;

bool stillStored(UploadGateway& g, const std::string& hash) {
    auto m = g.GetStorage()->GetFileMetadata(hash);
    return !m || m->has_value();  // a failing lookup is no proof of a delete
}

template <class Attempt>
void storeUpload(http::ResponseWriter& w, const Upload& up, Attempt attempt) {
    for (int i = 0; i < kStoreAttempts; ++i) {
        if (attempt() == Stored::answered) return;
        logx::logf("File {} was deleted while it was being uploaded; storing it again", up.name);
    }
    writeError(w, 500, "File storage failed", "Failed to store file: it was deleted while it was being stored",
               "storage_failed_error");
}

Stored tryBlobUpload(UploadGateway& g, http::ResponseWriter& w, const Upload& up) {
    auto reader = up.file.open();
    if (!reader) {
        writeError(w, 500, "Blob storage failed", "Failed to store file as blob: " + reader.error().message(),
                   "storage_failed_error");
        return Stored::answered;
    }
    auto stored = g.GetStorage()->StoreBlobAsFileWithOwner(**reader, up.name, up.content_type, up.owner,
                                                           std::string(storage::kAccessPublic));
    if (!stored) {
        writeError(w, 500, "Blob storage failed", "Failed to store file as blob: " + stored.error().message(),
                   "storage_failed_error");
        return Stored::answered;
    }
    const std::string& hash = stored->Hash;
    const int64_t size = stored->Size;
    auto video = catalog::describeVideo(up.name, size, 1, size);

    catalog::FileRecord rec;
    rec.File = *stored;
    rec.Chunks = {catalog::blobChunk(hash, size)};
    if (video) {
        rec.StreamingInfo = video->info;
        rec.HLSPlaylist = video->playlist;
    }
    catalog::storeMetadata(std::move(rec));

    nostr::TorrentEventData data;
    data.Title = "File: " + up.name;
    data.FileName = up.name;
    data.FileSize = size;
    data.BlossomHash = hash;
    data.Description = "File '" + up.name + "' (" + megabytes(size) + " MB) available via Blossom blob storage";
    data.MimeType = streaming::DetectMediaType(up.name).second;
    std::string event_id = publish(g, up.base, std::move(data), video, "Warning: Failed to publish blob to Nostr: ");

    if (!stillStored(g, hash)) return Stored::deleted;

    if (g.transcodingManager() && video && g.GetConfig().transcoding.auto_transcode)
        logx::logf("Small video file {} - skipping transcoding (typically already web-compatible)", up.name);

    metrics::Global().CountUpload(size);
    respond(w, hash, "File uploaded successfully as blob", "", "", event_id);
    return Stored::answered;
}

Stored tryTorrentUpload(UploadGateway& g, http::ResponseWriter& w, const Upload& up) {
    const auto& cfg = g.GetConfig();
    auto reader = up.file.open();
    if (!reader) {
        writeError(w, 500, "File storage failed", "Failed to store file: " + reader.error().message(),
                   "storage_failed_error");
        return Stored::answered;
    }
    // The torrent's pieces come from the store's single pass over the upload.
    torrent::PieceHasher hasher(torrent::calculatePieceLength(up.file.size));
    auto stored = g.GetStorage()->StoreFileWithOwner(**reader, up.name, up.content_type, up.owner,
                                                     std::string(storage::kAccessPublic),
                                                     [&hasher](std::string_view b) { hasher.update(b); });
    if (!stored) {
        writeError(w, 500, "File storage failed", "Failed to store file: " + stored.error().message(),
                   "storage_failed_error");
        return Stored::answered;
    }
    const std::string& hash = stored->Hash;
    const int64_t size = stored->Size;
    auto pieces = hasher.finish();

    // The chunks as the store recorded them: an earlier store of the same content may have cut
    // it with another chunk size.
    auto stored_chunks = g.GetStorage()->GetFileChunks(hash);
    if (!stored_chunks) {
        writeError(w, 500, "Failed to get chunks", "Failed to retrieve chunk hashes: " + stored_chunks.error().message(),
                   "internal_error");
        return Stored::answered;
    }
    if (static_cast<int>(stored_chunks->size()) != stored->ChunkCount) return Stored::deleted;
    std::vector<storage::ChunkInfo> chunks = std::move(*stored_chunks);
    const int64_t chunk_size = chunks.empty() ? 0 : chunks.front().Size;

    const auto links = TorrentLinks(g, up.base, hash);
    const std::string& webseed = links.WebSeedURL;
    if (!torrent::validateWebSeedURL(webseed)) logx::logf("Warning: WebSeed URL may not be accessible: {}", webseed);
    torrent::FileInfo info{.Name = up.name,
                           .Size = size,
                           .Pieces = std::move(pieces),
                           .WebSeedURL = webseed,
                           .TorrentFileURL = links.TorrentFileURL};
    auto t = torrent::CreateTorrent(info, links.Trackers, {}, links.Nodes);
    if (!t) {
        writeError(w, 500, "Torrent creation failed", "Failed to generate torrent: " + t.error().message(),
                   "internal_error");
        return Stored::answered;
    }

    if (auto s = g.GetStorage()->UpdateFileInfoHash(hash, t->InfoHash); !s)
        logx::logf("Warning: Failed to update info_hash for file {}: {}", hash, s.error().message());
    if (auto s = catalog::SaveTorrent(*g.GetStorage(), hash, *t); !s)
        logx::logf("Warning: Failed to store torrent for file {}: {}", hash, s.error().message());
    if (auto dht = g.dhtBootstrap(); dht && cfg.IsServiceEnabled("dht"))
        dht->AnnounceNewTorrent(t->InfoHash,
                                static_cast<int>(g.GetPeerPort() > 0 ? g.GetPeerPort() : cfg.gateway.port));

    auto video = catalog::describeVideo(up.name, size, static_cast<int>(chunks.size()), chunk_size);
    catalog::FileRecord rec;
    rec.File = *stored;
    rec.Chunks = std::move(chunks);
    rec.TorrentInfo = *t;
    if (video) {
        rec.StreamingInfo = video->info;
        rec.HLSPlaylist = video->playlist;
    }
    catalog::storeMetadata(std::move(rec));

    nostr::TorrentEventData data;
    data.Title = "Torrent: " + up.name;
    data.InfoHash = t->InfoHash;
    data.FileName = up.name;
    data.FileSize = size;
    data.MagnetLink = t->Magnet;
    data.WebSeedURL = webseed;
    data.BlossomHash = hash;
    data.Description = "File '" + up.name + "' (" + megabytes(size) + " MB) available via BitTorrent";
    data.MimeType = streaming::DetectMediaType(up.name).second;
    std::string event_id = publish(g, up.base, std::move(data), video, "Warning: Failed to publish torrent to Nostr: ");

    if (!stillStored(g, hash)) return Stored::deleted;

    if (auto tm = g.transcodingManager(); tm && video && cfg.transcoding.auto_transcode) {
        std::thread([store = g.GetStorage(), work_dir = cfg.transcoding.work_dir, tm, hash, name = up.name, size] {
            auto path = reconstructTorrentFile(*store, work_dir, hash, name);
            if (!path) {
                logx::logf("Warning: Failed to reconstruct file {} for transcoding: {}", name, path.error().message());
                return;
            }
            logx::logf("Queueing large video file {} for transcoding", name);
            tm->QueueVideoForTranscoding(hash, name, *path, size);
        }).detach();
    }

    metrics::Global().CountUpload(size);
    respond(w, hash, "File uploaded successfully as torrent", t->InfoHash, t->Magnet, event_id);
    return Stored::answered;
}

}  // namespace

std::vector<torrent::DHTNode> torrentDHTNodes(UploadGateway& g, const std::string& base) {
    std::vector<torrent::DHTNode> nodes;
    const auto& cfg = g.GetConfig();
    if (!cfg.IsServiceEnabled("dht")) return nodes;
    nodes.push_back({torrent::PublicHost(base), cfg.dht.port});
    if (g.dhtBootstrap())
        for (auto& n : bootstrapNodes(g)) {
            if (nodes.size() >= kMaxDHTNodes) break;
            // The gateway's own contact comes first already.
            if (n.Host == nodes.front().Host && n.Port == nodes.front().Port) continue;
            nodes.push_back(std::move(n));
        }
    return nodes;
}

http::Handler UploadHandler(std::shared_ptr<UploadGateway> g) {
    return [g](http::ResponseWriter& w, http::Request& req) -> http::Task<void> {
        if (auto s = validateHTTPMethod(req, {"POST"}); !s) {
            writeErrorResponse(w, ErrMethodNotAllowed, s.error().message());
            co_return;
        }
        const std::string ctype = req.headers.get("Content-Type");
        if (!ctype.starts_with("multipart/form-data")) {
            writeError(w, 400, "Invalid content type", "Expected multipart/form-data, got: " + ctype,
                       "validation_error");
            co_return;
        }
        if (req.content_length <= 0) {
            writeError(w, 400, "Empty file upload", "Content-Length header indicates empty or missing content",
                       "validation_error");
            co_return;
        }
        auto limit = g->GetConfig().GetMaxUploadSizeBytes();
        if (!limit) {
            writeError(w, 500, "Configuration error", "Failed to parse max upload size: " + limit.error().message(),
                       "internal_error");
            co_return;
        }
        if (req.content_length > *limit) {
            writeError(w, 413, "File too large", size_text(req.content_length, *limit), "validation_error");
            co_return;
        }
        const std::string spool_dir = g->GetConfig().SpoolDir();
        auto form = co_await http::parse_multipart(req, std::min(*limit, kMaxFormMemory), spool_dir);
        if (!form) {
            writeError(w, 400, "Failed to parse multipart form",
                       "Multipart form parsing error: " + form.error().message(), "validation_error");
            co_return;
        }
        const http::FormFile* file = form->file("file");
        if (!file) {
            writeError(w, 400, "Missing or invalid file field",
                       "Expected 'file' field in multipart form: http: no such file", "validation_error");
            co_return;
        }
        std::string name = std::string(util::trim_space(file->filename));
        if (name.empty()) {
            writeError(w, 400, "Missing filename", "Uploaded file must have a filename", "validation_error");
            co_return;
        }
        if (name.find("..") != std::string::npos || name.find_first_of("/\\") != std::string::npos) {
            writeError(w, 400, "Invalid filename", "Filename cannot contain path traversal characters",
                       "validation_error");
            co_return;
        }
        if (file->size <= 0) {
            writeError(w, 400, "Empty file", "Uploaded file appears to be empty", "validation_error");
            co_return;
        }
        if (file->size > *limit) {
            writeError(w, 413, "File too large", size_text(file->size, *limit), "validation_error");
            co_return;
        }
        Upload up{*file, std::move(name),
                  file->content_type.empty() ? std::string("application/octet-stream") : file->content_type,
                  middleware::GetUser(req), g->PublicURLFor(req)};
        // Hashing, chunk writes, the database and publishing run on the blocking pool.
        auto stored = co_await http::offload([&] {
            if (file->size < g->GetConfig().storage.blob_threshold)
                storeUpload(w, up, [&] { return tryBlobUpload(*g, w, up); });
            else
                storeUpload(w, up, [&] { return tryTorrentUpload(*g, w, up); });
            return true;
        });
        if (!stored) http::overloaded(w);
    };
}

util::Result<std::string> reconstructTorrentFile(storage::Backend& store, const std::string& work_dir,
                                                 const std::string& file_hash, const std::string& file_name) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(work_dir) / "temp";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec) fs::permissions(dir, fs::perms(0755), ec);
    if (ec) return util::wrap("failed to create temp directory", util::Error(ec.message()));
    if (file_name.empty() || file_name.find_first_of("/\\") != std::string::npos || file_name.find("..") != std::string::npos)
        return util::Error("invalid file name: " + file_name);
    const std::string path = (dir / (file_hash + "_" + file_name)).string();

    auto m = catalog::getMetadata(store, file_hash);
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
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                return fail(util::wrap("failed to write chunk " + std::to_string(c.ChunkIndex),
                                       util::Error(std::strerror(errno))));
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    if (::close(fd) != 0 || ::rename(partial.c_str(), path.c_str()) != 0) {
        ::unlink(partial.c_str());
        return util::wrap("failed to create temp file", util::Error(std::strerror(errno)));
    }
    return path;
}

}  // namespace api
