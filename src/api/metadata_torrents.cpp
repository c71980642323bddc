// The torrents made at upload, kept so that torrent files, info hashes and magnet links
// survive a restart.
#include "api/metadata.h"

namespace api {
namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS torrents ("
    "file_hash TEXT PRIMARY KEY, "
    "info_hash TEXT NOT NULL, "
    "torrent_data BLOB NOT NULL, "
    "magnet TEXT NOT NULL, "
    "created_at DATETIME DEFAULT CURRENT_TIMESTAMP)";

}  // namespace

util::Status InitTorrentTable(storage::DB& db) {
    if (auto s = db.exec(kCreateTable); !s) return util::wrap("failed to create torrents table", s.error());
    return util::OK();
}

util::Status SaveTorrent(storage::DB& db, const std::string& file_hash, const torrent::TorrentInfo& t) {
    if (auto s = InitTorrentTable(db); !s) return s;
    // The metainfo is binary; CAST keeps it a BLOB value rather than text.
    auto s = db.exec(
        "INSERT OR REPLACE INTO torrents (file_hash, info_hash, torrent_data, magnet) "
        "VALUES (?, ?, CAST(? AS BLOB), ?)",
        file_hash, t.InfoHash, t.TorrentData, t.Magnet);
    if (!s) return util::wrap("failed to store torrent", s.error());
    return util::OK();
}

util::Result<std::optional<torrent::TorrentInfo>> LoadTorrent(storage::DB& db, const std::string& file_hash) {
    auto row = db.query_row("SELECT info_hash, torrent_data, magnet FROM torrents WHERE file_hash = ?", file_hash);
    if (!row) {
        if (row.error().contains("no such table")) return std::optional<torrent::TorrentInfo>{};
        return util::wrap("failed to get torrent", row.error());
    }
    if (!*row) return std::optional<torrent::TorrentInfo>{};
    return std::optional<torrent::TorrentInfo>(torrent::TorrentInfo{
        .InfoHash = (*row)->text(0),
        .TorrentData = (*row)->text(1),
        .Magnet = (*row)->text(2),
    });
}

}  // namespace api
