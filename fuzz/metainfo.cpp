// Single-file metainfo: what parses is consistent, and a torrent built from the parsed file
// with the gateway's piece length parses back to the same file and info hash.
#include "crypto/hash.h"
#include "fuzz_support.h"
#include "torrent/torrent.h"
#include "torrent/torrent_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    auto m = torrent::parse_metainfo(fuzz::text(data, size));
    if (!m) return 0;
    FUZZ_CHECK(crypto::is_lower_hex(m->InfoHash, 40));
    FUZZ_CHECK(static_cast<int64_t>(m->Pieces.size()) == torrent::piece_count(m->Length, m->piece_length));
    for (const auto& p : m->Pieces) FUZZ_CHECK(p.size() == 20);

    if (m->piece_length != torrent::calculatePieceLength(m->Length)) return 0;
    torrent::FileInfo file;
    file.Name = m->Name;
    file.Size = m->Length;
    for (std::size_t i = 0; i < m->Pieces.size(); ++i)
        file.Pieces.push_back({static_cast<int64_t>(i), m->Pieces[i], "", m->piece_length});
    if (!m->web_seeds.empty()) file.WebSeedURL = m->web_seeds.front();
    auto created = torrent::CreateTorrent(file, {}, "", {});
    FUZZ_CHECK(created);
    auto back = torrent::parse_metainfo(created->TorrentData);
    FUZZ_CHECK(back);
    FUZZ_CHECK(back->InfoHash == created->InfoHash);
    FUZZ_CHECK(back->Name == m->Name && back->Length == m->Length && back->Pieces == m->Pieces);
    return 0;
}
