#include "peer/peer_torrents.h"

#include "crypto/hash.h"
#include "log/log.h"
#include "peer/peer_crypto.h"
#include "storage/storage.h"
#include "torrent/bencode.h"
#include "torrent/torrent_parse.h"

namespace peer {

util::Result<Torrent> describe_torrent(const catalog::FileRecord& record) {
    const std::string& file = record.file.Hash;
    if (!record.TorrentInfo || record.TorrentInfo->TorrentData.empty())
        return util::Error(util::Errc::not_found, "peer: " + file + ": no torrent");
    const std::string& data = record.TorrentInfo->TorrentData;
    auto meta = torrent::parse_metainfo(data);
    if (!meta) return meta.error();
    // The decoder takes canonical bencoding only, so encoding the info dictionary again gives
    // the bytes that were hashed.
    auto root = torrent::decode(data);
    const torrent::Value* info = root ? root->find("info") : nullptr;
    if (!info) return util::Error("peer: " + file + ": torrent has no info dictionary");
    Torrent t;
    t.info = torrent::encode(*info);
    t.info_hash = crypto::sha1(t.info);
    if (crypto::to_hex(t.info_hash) != meta->InfoHash || meta->InfoHash != record.TorrentInfo->InfoHash)
        return util::Error("peer: " + file + ": torrent does not match its info hash");
    if (meta->Length != record.file.Size)
        return util::Error("peer: " + file + ": torrent does not match the stored size");
    t.size = meta->Length;
    t.piece_length = meta->piece_length;
    t.pieces = static_cast<uint32_t>(meta->Pieces.size());
    t.record = record;
    int64_t at = 0;
    // Offsets are rebuilt from the sizes in list order: chunks of 100 and 50 bytes get offsets 0
    // and 100, and at ends as 150, which must equal the size.
    for (auto& c : t.record.Chunks) {
        c.Offset = at;
        at += c.Size;
    }
    if (!t.record.Chunks.empty() && at != t.size)
        return util::Error("peer: " + file + ": chunks do not add up to the stored size");
    t.record.TorrentInfo.reset();
    t.record.StreamingInfo.reset();
    t.record.HLSPlaylist.reset();
    return t;
}

// Capacity is at least 1: with 0, the eviction loop in find would call back() on an empty list.
CatalogTorrents::CatalogTorrents(std::shared_ptr<storage::Backend> store,
                                 std::shared_ptr<catalog::MetadataStore> records, std::size_t capacity,
                                 std::chrono::seconds ttl)
    : store_(std::move(store)), records_(std::move(records)), capacity_(std::max<std::size_t>(1, capacity)), ttl_(ttl) {
}

std::shared_ptr<const Torrent> CatalogTorrents::find(const std::string& info_hash) {
    if (info_hash.size() != 20) return nullptr;
    const std::string hex = crypto::to_hex(info_hash);
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mu_);
        if (auto it = entries_.find(hex); it != entries_.end() && it->second.expires > now) {
            // splice moves the node without invalidating the iterator kept in the entry.
            ages_.splice(ages_.begin(), ages_, it->second.age);
            return it->second.torrent;
        }
    }
    // Threads that miss on the same hash may each look it up; the last to finish replaces the
    // entry.
    auto found = lookup(hex);
    if (found) index(info_hash);
    std::lock_guard lock(mu_);
    // An expired or concurrent entry goes first, with its age node, because emplace below would
    // not overwrite it.
    if (auto it = entries_.find(hex); it != entries_.end()) {
        ages_.erase(it->second.age);
        entries_.erase(it);
    }
    while (entries_.size() >= capacity_) {
        entries_.erase(ages_.back());
        ages_.pop_back();
    }
    ages_.push_front(hex);
    // A null result is stored too. The ttl counts from before the lookup, so a slow one shortens
    // the entry's life.
    entries_.emplace(hex, Entry{found, now + ttl_, ages_.begin()});
    return found;
}

namespace {
constexpr std::size_t kMaxIndexed = 1 << 19;
constexpr auto kReindexAfter = std::chrono::seconds(10);
}  // namespace

void CatalogTorrents::index(const std::string& info_hash) {
    std::lock_guard lock(index_mu_);
    // Hashes found by find resolve later encrypted handshakes without a rescan; at the cap new
    // ones are dropped.
    if (obfuscated_.size() < kMaxIndexed) obfuscated_.emplace(mse_hash("req2", info_hash), info_hash);
}

std::shared_ptr<const Torrent> CatalogTorrents::find_obfuscated(const std::string& obfuscated) {
    const auto now = std::chrono::steady_clock::now();
    std::string known;
    {
        std::lock_guard lock(index_mu_);
        if (auto it = obfuscated_.find(obfuscated); it != obfuscated_.end()) {
            known = it->second;
        } else {
            // One thread scans at a time; meanwhile, and until 10 s after the last scan began,
            // unknown keys get null at once.
            if (indexing_ || now - indexed_at_ < kReindexAfter) return nullptr;
            indexing_ = true;
            indexed_at_ = now;
        }
    }
    if (!known.empty()) return find(known);
    auto hashes = store_->get_info_hashes();
    std::unordered_map<std::string, std::string> fresh;
    std::string wanted;
    if (hashes) {
        for (const auto& hex : *hashes) {
            std::string raw;
            if (fresh.size() >= kMaxIndexed || !crypto::from_hex(hex, raw) || raw.size() != 20) continue;
            std::string key = mse_hash("req2", raw);
            if (key == obfuscated) wanted = raw;
            fresh.emplace(std::move(key), std::move(raw));
        }
    }
    {
        std::lock_guard lock(index_mu_);
        indexing_ = false;
        // A failed read keeps the old index. After a swap, the old map is freed once the lock is
        // released.
        if (hashes) obfuscated_.swap(fresh);
    }
    return wanted.empty() ? nullptr : find(wanted);
}

std::shared_ptr<const Torrent> CatalogTorrents::lookup(const std::string& hex) {
    auto file = catalog::file_hash_by_info_hash(*records_, *store_, hex);
    if (!file) return nullptr;
    auto readable = store_->CheckFileAccess(*file, "");
    if (!readable || !*readable) return nullptr;
    auto record = catalog::getMetadata(*records_, *store_, *file);
    if (!record) return nullptr;
    auto t = describe_torrent(*record);
    if (!t) {
        // find caches this null, so repeated requests within the ttl normally do not log again.
        logx::logf("Peer wire cannot seed {}: {}", logx::short_id(hex), t.error().message());
        return nullptr;
    }
    return std::make_shared<const Torrent>(std::move(*t));
}

}  // namespace peer
