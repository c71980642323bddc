/*
 * Builds the inputs and reference answers for the torrent tests. make_file takes the piece length
 * the library picks for the size, cuts the data with expected_digests and numbers the raw digests
 * from 0.
 */
#include "torrent_support.h"

#include <gtest/gtest.h>

#include "crypto/hash.h"

namespace torrent::testing {

std::string file_bytes(std::size_t size) {
    std::string s(size, '\0');
    // The xorshift state must not start at zero, since zero maps to itself and every byte would be
    // the same.
    uint32_t x = 2463534242u;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    return s;
}

std::vector<std::string> expected_digests(const std::string& data, std::size_t piece_length) {
    std::vector<std::string> out;
    for (std::size_t off = 0; off < data.size(); off += piece_length)
        out.push_back(crypto::sha1(std::string_view(data).substr(off, piece_length)));
    return out;
}

FileInfo make_file(const std::string& name, const std::string& data, const std::string& webseed) {
    FileInfo f;
    f.Name = name;
    f.Size = static_cast<int64_t>(data.size());
    f.WebSeedURL = webseed;
    auto pl = static_cast<std::size_t>(calculatePieceLength(f.Size));
    int64_t i = 0;
    for (auto& d : expected_digests(data, pl)) f.Pieces.push_back(PieceInfo{i++, d, "", static_cast<int64_t>(pl)});
    return f;
}

Value decode_or_die(const std::string& data) {
    auto v = decode(data);
    EXPECT_TRUE(v.ok()) << v.error().message();
    // EXPECT_TRUE does not stop the test, so a failed decode still has to return some Value.
    return v.ok() ? *v : Value();
}

}  // namespace torrent::testing
