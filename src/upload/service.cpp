#include "upload/service.h"
#include "upload/links.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

#include "catalog/catalog.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "streaming/media.h"

namespace upload {
namespace {

constexpr auto kPublishAnswerWait = std::chrono::seconds(5);
// Rebuilds for the transcoder waiting at once; more are refused (and logged).
constexpr std::size_t kFollowUpQueue = 16;

std::string megabytes(int64_t size) { return fmt::format("{:.2f}", static_cast<double>(size) / 1048576.0); }

std::string_view access_text(Access a) {
    return a == Access::private_file ? storage::kAccessPrivate : storage::kAccessPublic;
}

// The piece lengths a file of size in [bound - slack, bound] may need, smallest last.
std::vector<int64_t> piece_candidates(int64_t bound, int64_t slack) {
    std::vector<int64_t> out{torrent::calculatePieceLength(bound)};
    const int64_t low = torrent::calculatePieceLength(std::max<int64_t>(0, bound - slack));
    if (low != out.front()) out.push_back(low);
    return out;
}

// Pieces of a stored chunked file read back: for a file whose size fell outside the bounds
// its upload declared.
util::Result<std::vector<torrent::PieceInfo>> pieces_from_store(storage::Backend& store,
                                                                const std::vector<storage::ChunkInfo>& chunks,
                                                                int64_t piece_length) {
    torrent::PieceHasher hasher(piece_length);
    for (const auto& c : chunks) {
        auto data = store.GetChunkData(c.ChunkHash);
        if (!data) return data.error();
        if (!*data) return util::Error(util::Errc::not_found, "chunk not found: " + c.ChunkHash);
        hasher.update(**data);
    }
    return hasher.finish();
}

// Announces the file when publishing is on: the torrent event with nostr.publish_nip35, the
// video event for videos with nostr.publish_nip71. The answer waits for the relays at most
// kPublishAnswerWait in all; they go on in the background. The id of the first event a relay
// accepted (the torrent event's when both were), or "".
std::string publish(Context& ctx, const std::string& base, nostr::TorrentEventData data,
                    const std::optional<catalog::VideoDescription>& video, const char* failure_warning) {
    auto publisher = ctx.nostrPublisher();
    if (!publisher) return "";
    const auto& cfg = ctx.get_config();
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

// The catalog's record of a stored file, which the download, stream and torrent routes read.
void remember(catalog::MetadataStore& records, const storage::FileMetadata& f, std::vector<storage::ChunkInfo> chunks,
              const std::optional<catalog::VideoDescription>& video, std::optional<torrent::TorrentInfo> t) {
    catalog::FileRecord rec;
    rec.file = f;
    rec.Chunks = std::move(chunks);
    rec.TorrentInfo = std::move(t);
    if (video) {
        rec.StreamingInfo = video->info;
        rec.HLSPlaylist = video->playlist;
    }
    records.store(std::move(rec));
}

nostr::TorrentEventData event_data(const Request& req, const storage::FileMetadata& f) {
    nostr::TorrentEventData data;
    data.FileName = req.name;
    data.FileSize = f.Size;
    data.BlossomHash = f.Hash;
    data.MimeType = streaming::DetectMediaType(req.name).second;
    return data;
}

}  // namespace

Service::Service(Context& context) : ctx_(context), follow_ups_(kFollowUpQueue) {}

bool Service::still_stored(const std::string& hash) {
    auto m = ctx_.GetStorage()->GetFileMetadata(hash);
    return !m || m->has_value();  // a failing lookup is no proof of a delete
}

http::Task<Outcome> Service::store(Request req, Source source) {
    const auto& cfg = ctx_.get_config();
    if (req.content_type.empty()) req.content_type = "application/octet-stream";
    Outcome out;
    Options o;
    // A body shorter than the threshold holds a whole file; a longer one may still (its other
    // fields have no bound), so only the bytes up to the threshold are held until it tells.
    const int64_t threshold = cfg.storage.blob_threshold;
    o.shape = req.size_bound < threshold ? storage::Ingest::Shape::blob : storage::Ingest::Shape::automatic;
    o.blob_threshold = threshold;
    o.max_size = req.max_size;
    if (o.shape != storage::Ingest::Shape::blob) o.piece_lengths = piece_candidates(req.size_bound, req.size_slack);
    o.file = {req.name, req.content_type, req.owner, std::string(access_text(req.access))};
    o.accept = req.accept;
    o.committed = [this, &req, &out](Received& r) { return describe(req, r, out); };
    auto store = ctx_.GetStorage();
    Received r = co_await receive(std::move(store), std::move(source), std::move(o));
    if (r.failure != Failure::none) {
        out.failure = r.failure;
        out.step = Outcome::Step::store;
        out.detail = r.detail;
        out.whole = r.whole;
    }
    co_return out;
}

bool Service::describe(const Request& req, Received& r, Outcome& out) {
    out = Outcome{};
    out.file_hash = r.file.Hash;
    out.whole = r.whole;
    const bool kept = r.whole ? describe_blob(req, r, out) : describe_chunked(req, r, out);
    if (!kept) {
        logx::logf("File {} was deleted while it was being uploaded; storing it again", req.name);
        return false;
    }
    if (out.failure == Failure::none)
        if (auto* m = ctx_.metrics_registry()) m->count_upload(r.file.Size);
    return true;
}

bool Service::describe_blob(const Request& req, Received& r, Outcome& out) {
    const storage::FileMetadata& f = r.file;
    auto video = catalog::describe_video(req.name, f.Size, 1, f.Size);
    remember(ctx_.records(), f, {catalog::blob_chunk(f.Hash, f.Size)}, video, std::nullopt);

    nostr::TorrentEventData data = event_data(req, f);
    data.Title = "File: " + req.name;
    data.Description = "File '" + req.name + "' (" + megabytes(f.Size) + " MB) available via Blossom blob storage";
    out.event_id = publish(ctx_, req.base, std::move(data), video, "Warning: Failed to publish blob to Nostr: ");
    if (!still_stored(f.Hash)) return false;
    if (ctx_.transcodingManager() && video && ctx_.get_config().transcoding.auto_transcode)
        logx::logf("Small video file {} - skipping transcoding (typically already web-compatible)", req.name);
    return true;
}

bool Service::describe_chunked(const Request& req, Received& r, Outcome& out) {
    const auto& cfg = ctx_.get_config();
    auto store = ctx_.GetStorage();
    const storage::FileMetadata& f = r.file;
    // The chunks as the store recorded them: an earlier store of the same content may have cut
    // it with another chunk size.
    auto stored_chunks = store->GetFileChunks(f.Hash);
    if (!stored_chunks) {
        out.failure = Failure::storage;
        out.step = Outcome::Step::chunks;
        out.detail = stored_chunks.error().message();
        return true;
    }
    if (static_cast<int>(stored_chunks->size()) != f.ChunkCount) return false;
    std::vector<storage::ChunkInfo> chunks = std::move(*stored_chunks);
    const int64_t chunk_size = chunks.empty() ? 0 : chunks.front().Size;

    const int64_t piece_length = torrent::calculatePieceLength(f.Size);
    std::vector<torrent::PieceInfo> pieces;
    const std::vector<int64_t> lengths = piece_candidates(req.size_bound, req.size_slack);
    if (auto it = std::find(lengths.begin(), lengths.end(), piece_length);
        it != lengths.end() && static_cast<std::size_t>(it - lengths.begin()) < r.pieces.size()) {
        pieces = r.pieces[static_cast<std::size_t>(it - lengths.begin())];
    } else {
        auto again = pieces_from_store(*store, chunks, piece_length);
        if (!again) {
            out.failure = Failure::storage;
            out.step = Outcome::Step::torrent;
            out.detail = again.error().message();
            return true;
        }
        pieces = std::move(*again);
    }

    const auto links = torrent_links(ctx_, req.base, f.Hash);
    const std::string& webseed = links.WebSeedURL;
    if (!torrent::validateWebSeedURL(webseed)) logx::logf("Warning: WebSeed URL may not be accessible: {}", webseed);
    torrent::FileInfo info{.Name = req.name,
                           .Size = f.Size,
                           .Pieces = std::move(pieces),
                           .WebSeedURL = webseed,
                           .torrent_file_url = links.torrent_file_url};
    // Every owner of the same bytes shares one torrent (and so one info hash): the first store's.
    auto known = catalog::load_torrent(*store, f.Hash);
    auto t = known && *known ? util::Result<torrent::TorrentInfo>(std::move(**known))
                             : torrent::CreateTorrent(info, links.trackers, {}, links.nodes);
    if (!t) {
        out.failure = Failure::storage;
        out.step = Outcome::Step::torrent;
        out.detail = t.error().message();
        return true;
    }
    if (auto s = store->UpdateFileInfoHash(f.Hash, t->InfoHash); !s)
        logx::logf("Warning: Failed to update info_hash for file {}: {}", f.Hash, s.error().message());
    if (auto s = catalog::save_torrent(*store, f.Hash, *t); !s)
        logx::logf("Warning: Failed to store torrent for file {}: {}", f.Hash, s.error().message());
    // The DHT keeps its own bounded queue of announces: handing it one does not wait.
    if (auto dht = ctx_.dhtBootstrap(); dht && cfg.IsServiceEnabled(config::Service::dht))
        dht->AnnounceNewTorrent(t->InfoHash,
                                static_cast<int>(ctx_.get_peer_port() > 0 ? ctx_.get_peer_port() : cfg.gateway.port));

    auto video = catalog::describe_video(req.name, f.Size, static_cast<int>(chunks.size()), chunk_size);
    remember(ctx_.records(), f, std::move(chunks), video, *t);

    nostr::TorrentEventData data = event_data(req, f);
    data.Title = "Torrent: " + req.name;
    data.InfoHash = t->InfoHash;
    data.MagnetLink = t->Magnet;
    data.WebSeedURL = webseed;
    data.Description = "File '" + req.name + "' (" + megabytes(f.Size) + " MB) available via BitTorrent";
    out.event_id = publish(ctx_, req.base, std::move(data), video, "Warning: Failed to publish torrent to Nostr: ");
    if (!still_stored(f.Hash)) return false;

    if (auto tm = ctx_.transcodingManager(); tm && video && cfg.transcoding.auto_transcode) {
        // The records outlive the follow-up queue, which the service owns.
        auto rebuild = [&records = ctx_.records(), store, work_dir = cfg.transcoding.work_dir, tm, hash = f.Hash,
                        name = req.name, size = f.Size] {
            auto path = reconstructTorrentFile(records, *store, work_dir, hash, name);
            if (!path) {
                logx::logf("Warning: Failed to reconstruct file {} for transcoding: {}", name, path.error().message());
                return;
            }
            logx::logf("Queueing large video file {} for transcoding", name);
            tm->QueueVideoForTranscoding(hash, name, *path, size);
        };
        if (!follow_ups_.post(std::move(rebuild)))
            logx::logf("Warning: Too many files waiting to be rebuilt; {} is not queued for transcoding", req.name);
    }
    out.info_hash = t->InfoHash;
    out.magnet = t->Magnet;
    return true;
}

}  // namespace upload
