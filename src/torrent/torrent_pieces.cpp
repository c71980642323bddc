/*
 * Picks piece sizes and hashes a stream into pieces. hash_pieces feeds reads of up to 256 KiB to a
 * PieceHasher, which cuts them at piece boundaries whatever their size.
 */
#include <algorithm>
#include <vector>

#include "torrent/torrent.h"

namespace torrent {

int64_t calculatePieceLength(int64_t size) {
    if (size < 52428800) return 262144;
    if (size < 524288000) return 524288;
    if (size < 2147483648) return 1048576;
    return 2097152;
}

int64_t piece_count(int64_t size, int64_t piece_length) {
    if (size <= 0 || piece_length <= 0) return 0;
    // Rounds up without the overflow that size + piece_length could cause: with pieces of 262144,
    // 262144 bytes give 1 and 262145 give 2.
    return (size - 1) / piece_length + 1;
}

// A length of 0 would leave update no room, and it would close empty pieces forever; hence the
// minimum of 1.
PieceHasher::PieceHasher(int64_t piece_length)
    : piece_length_(piece_length > 0 ? piece_length : 1), sha1_(crypto::Hasher::Kind::sha1) {}

void PieceHasher::update(std::string_view data) {
    while (!data.empty()) {
        auto room = static_cast<std::size_t>(piece_length_ - in_piece_);
        auto take = std::min(room, data.size());
        sha1_.update(data.substr(0, take));
        in_piece_ += static_cast<int64_t>(take);
        total_ += static_cast<int64_t>(take);
        data.remove_prefix(take);
        if (in_piece_ == piece_length_) close_piece();
    }
}

void PieceHasher::close_piece() {
    PieceInfo p;
    p.Index = static_cast<int64_t>(pieces_.size());
    p.Hash = sha1_.final_raw();
    p.Length = in_piece_;
    pieces_.push_back(std::move(p));
    in_piece_ = 0;
}

std::vector<PieceInfo> PieceHasher::finish() {
    // A total that is an exact multiple leaves nothing open, so no empty piece is added.
    if (in_piece_ > 0) close_piece();
    return std::move(pieces_);
}

util::Result<std::vector<PieceInfo>> hash_pieces(const ReadFn& read, int64_t piece_length) {
    PieceHasher hasher(piece_length);
    std::vector<char> buf(256 * 1024);
    for (;;) {
        auto n = read(buf.data(), buf.size());
        if (!n) return n.error();
        if (*n == 0) break;
        hasher.update(std::string_view(buf.data(), *n));
    }
    return hasher.finish();
}

}  // namespace torrent
