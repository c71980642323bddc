/*
 * Checks parse_metainfo from three sides: metainfo that CreateTorrent wrote, metainfo built by
 * hand in forms other clients use, and metainfo with one thing wrong. The hand-built inputs start
 * from one_file_info, are changed as Dict values and then encoded, so the parser is handed bytes
 * as it would be from a file. Refusals compare the whole error message, which ties each broken
 * field to its own check.
 */
#include <gtest/gtest.h>

#include <functional>

#include "crypto/hash.h"
#include "torrent/bencode.h"
#include "torrent/torrent.h"
#include "torrent/torrent_parse.h"
#include "torrent_support.h"

namespace torrent {
namespace {

using testing::file_bytes;
using testing::make_file;

// A valid single-file info dictionary of one 1000-byte piece, to be broken by the cases.
Dict one_file_info() {
    // The numbers must agree: 1000 bytes fit in one piece of 262144, so pieces holds a single
    // 20-byte digest. Its content is arbitrary, since metainfo carries no file data to check it
    // against.
    Dict info;
    info["length"] = 1000;
    info["name"] = "f.bin";
    info["piece length"] = 262144;
    info["pieces"] = std::string(20, 'p');
    return info;
}

TEST(ParseMetainfo, ReadsBackWhatCreateTorrentWrites) {
    // 600000 bytes make three pieces, the last one short.
    const std::string data = file_bytes(600000);
    const FileInfo file = make_file("clip.mp4", data, "http://g/api/webseed/ab/");
    auto t = CreateTorrent(file, {"udp://t.example:1337/announce"}, "http://g", {{"g", 6881}, {"10.0.0.2", 7000}});
    ASSERT_TRUE(t.ok()) << t.error().message();

    auto m = parse_metainfo(t->TorrentData);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->InfoHash, t->InfoHash);
    EXPECT_EQ(m->Name, "clip.mp4");
    EXPECT_EQ(m->Length, 600000);
    EXPECT_EQ(m->piece_length, 262144);
    // Asserted, not just expected: the loop below indexes file.Pieces by the parsed count.
    ASSERT_EQ(m->Pieces.size(), file.Pieces.size());
    for (std::size_t i = 0; i < m->Pieces.size(); ++i) EXPECT_EQ(m->Pieces[i], file.Pieces[i].Hash) << i;
    EXPECT_EQ(m->Announce, "http://g/announce");
    EXPECT_EQ(m->announce_list,
              (std::vector<std::vector<std::string>>{{"http://g/announce"}, {"udp://t.example:1337/announce"}}));
    EXPECT_EQ(m->web_seeds, std::vector<std::string>{"http://g/api/webseed/ab/"});
    ASSERT_EQ(m->nodes.size(), 2u);
    EXPECT_EQ(m->nodes[1].Host, "10.0.0.2");
    EXPECT_EQ(m->nodes[1].Port, 7000);
}

TEST(ParseMetainfo, OtherClientsForms) {
    // BEP 19 allows a single url-list string and BEP 5 [host, port] nodes; the info hash covers
    // the info dictionary as written, extra keys included.
    Dict info = one_file_info();
    // An extra key in the info dictionary. A parser that hashed only the fields it knows would
    // arrive at a different info hash.
    info["private"] = 1;
    Dict meta;
    // Stored as a copy, so info is still there to compute the expected hash from.
    meta["info"] = info;
    meta["url-list"] = "http://h/f.bin";
    meta["nodes"] = List{Value(List{Value("router.example"), Value(6881)})};
    meta["creation date"] = 1700000000;
    const std::string bytes = encode(Value(meta));

    auto m = parse_metainfo(bytes);
    ASSERT_TRUE(m.ok()) << m.error().message();
    // Encoding info alone gives the same bytes as the ones inside meta, because keys are written
    // in a fixed order.
    EXPECT_EQ(m->InfoHash, crypto::sha1_hex(encode(Value(info))));
    EXPECT_EQ(m->web_seeds, std::vector<std::string>{"http://h/f.bin"});
    ASSERT_EQ(m->nodes.size(), 1u);
    EXPECT_EQ(m->nodes[0].Host, "router.example");
    EXPECT_EQ(m->nodes[0].Port, 6881);
    // A missing announce is no error; it reads as empty.
    EXPECT_TRUE(m->Announce.empty());
}

TEST(ParseMetainfo, Refusals) {
    struct Case {
        const char* name;
        // Gets both dictionaries before they are joined, so a case can break the outer one, the
        // info, or replace info altogether.
        std::function<void(Dict& meta, Dict& info)> change;
        std::string error;
    };
    // Each case breaks one thing in an otherwise valid input, so no other check can answer first.
    // The piece cases work on the digest count: 19 bytes are not a whole digest, 40 are two
    // digests where 1000 bytes need one, and a length of 262145 needs two where one is given.
    const Case cases[] = {
        {"no info", [](Dict& meta, Dict&) { meta.erase("info"); }, "metainfo: no info dictionary"},
        {"info not a dictionary", [](Dict& meta, Dict&) { meta["info"] = "x"; }, "metainfo: info is not a dictionary"},
        {"multi-file", [](Dict&, Dict& info) { info["files"] = List{}; },
         "metainfo: multi-file torrents are not supported"},
        {"no name", [](Dict&, Dict& info) { info.erase("name"); }, "metainfo: info has no name"},
        {"negative length", [](Dict&, Dict& info) { info["length"] = -1; }, "metainfo: info has no valid length"},
        {"length as text", [](Dict&, Dict& info) { info["length"] = "1000"; }, "metainfo: info has no valid length"},
        {"zero piece length", [](Dict&, Dict& info) { info["piece length"] = 0; },
         "metainfo: info has no valid piece length"},
        {"pieces cut short", [](Dict&, Dict& info) { info["pieces"] = std::string(19, 'p'); },
         "metainfo: info pieces is not a string of 20-byte digests"},
        {"a piece too many", [](Dict&, Dict& info) { info["pieces"] = std::string(40, 'p'); },
         "metainfo: piece count does not match the length"},
        {"a piece missing", [](Dict&, Dict& info) { info["length"] = 262145; },
         "metainfo: piece count does not match the length"},
        {"announce not text", [](Dict& meta, Dict&) { meta["announce"] = 1; }, "metainfo: announce is not a string"},
        {"tier not a list", [](Dict& meta, Dict&) { meta["announce-list"] = List{Value("udp://a")}; },
         "metainfo: announce-list tier is not a list"},
        {"url-list of numbers", [](Dict& meta, Dict&) { meta["url-list"] = List{Value(1)}; },
         "metainfo: url-list holds a non-string"},
        {"node without port", [](Dict& meta, Dict&) { meta["nodes"] = List{Value("host")}; },
         "metainfo: node without a port"},
        {"node port not a number", [](Dict& meta, Dict&) { meta["nodes"] = List{Value("host:x1")}; },
         "metainfo: node port is not a number"},
    };
    for (const auto& c : cases) {
        Dict info = one_file_info();
        Dict meta;
        meta["announce"] = "http://g/announce";
        // Relies on a default Value being an integer, which marks info as untouched by the case.
        meta["info"] = Value();  // the info dictionary below, unless the case replaces it
        c.change(meta, info);
        // The count comes first because meta["info"] would insert the key again after a case
        // erased it. A case that set a string there keeps it, as is_int is then false.
        if (meta.count("info") && meta["info"].is_int()) meta["info"] = info;
        // The joined dictionary is encoded only now, after the change, so the parser sees the
        // broken form.
        auto m = parse_metainfo(encode(Value(meta)));
        ASSERT_FALSE(m.ok()) << c.name;
        EXPECT_EQ(m.error().message(), c.error) << c.name;
    }
    // Input that fails before any field is read: nothing at all, a list where a dictionary
    // belongs, and a dictionary without its closing e. Only the refusal is checked, not the
    // message.
    for (const char* bad : {"", "le", "d4:infoi1e"}) EXPECT_FALSE(parse_metainfo(bad).ok()) << bad;
}

}  // namespace
}  // namespace torrent
