/*
 * Reads a .torrent back into a Metainfo, or fails on the first thing it finds malformed.
 * parse_metainfo decodes the bytes, has read_info fill the required fields, then takes the
 * optional announce, web seed and node keys, which may be absent but not of the wrong type. The
 * helpers report through fail and their errors are passed up unchanged, so a partly filled
 * Metainfo never reaches the caller.
 */
#include "torrent/torrent_parse.h"

#include <charconv>

#include "crypto/hash.h"
#include "torrent/bencode.h"

namespace torrent {
namespace {

util::Error fail(std::string_view what) { return util::Error("metainfo: " + std::string(what)); }

// All or nothing: one entry that is not a string fails the list. The what argument names the key
// in the error.
util::Result<std::vector<std::string>> string_list(const Value& v, std::string_view what) {
    if (!v.is_list()) return fail(std::string(what) + " is not a list");
    std::vector<std::string> out;
    for (const auto& e : v.as_list()) {
        if (!e.is_string()) return fail(std::string(what) + " holds a non-string");
        out.push_back(e.as_string());
    }
    return out;
}

util::Result<DHTNode> node(const Value& v) {
    if (v.is_string()) {
        std::string_view s = v.as_string();
        // The last colon splits host from port, so an IPv6 host keeps its own colons: "::1:6881"
        // gives "::1" and 6881.
        auto colon = s.rfind(':');
        if (colon == std::string_view::npos) return fail("node without a port");
        std::string_view port = s.substr(colon + 1);
        int64_t p = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
        // from_chars stops at the first character that is not part of the number, so end must be
        // compared to refuse "6881x"; an empty port fails through ec. Only the syntax is checked,
        // not the port range.
        if (ec != std::errc() || end != port.data() + port.size()) return fail("node port is not a number");
        return DHTNode{std::string(s.substr(0, colon)), p};
    }
    // The size test must precede the indexing.
    if (v.is_list() && v.as_list().size() == 2 && v.as_list()[0].is_string() && v.as_list()[1].is_int())
        return DHTNode{v.as_list()[0].as_string(), v.as_list()[1].as_int()};
    return fail("node is neither host:port nor [host, port]");
}

util::Status read_info(const Value& info, Metainfo& m) {
    if (!info.is_dict()) return fail("info is not a dictionary");
    if (info.find("files") != nullptr) return fail("multi-file torrents are not supported");
    const Value* name = info.find("name");
    if (name == nullptr || !name->is_string()) return fail("info has no name");
    m.Name = name->as_string();
    const Value* length = info.find("length");
    if (length == nullptr || !length->is_int() || length->as_int() < 0) return fail("info has no valid length");
    m.Length = length->as_int();
    const Value* piece_length = info.find("piece length");
    if (piece_length == nullptr || !piece_length->is_int() || piece_length->as_int() <= 0)
        return fail("info has no valid piece length");
    m.piece_length = piece_length->as_int();
    const Value* pieces = info.find("pieces");
    // An empty string passes here, as a file of length 0 has no digests.
    if (pieces == nullptr || !pieces->is_string() || pieces->as_string().size() % 20 != 0)
        return fail("info pieces is not a string of 20-byte digests");
    const std::string& digests = pieces->as_string();
    // For example, a length of 600000 with pieces of 262144 needs 3 digests, so 60 bytes.
    if (static_cast<int64_t>(digests.size() / 20) != piece_count(m.Length, m.piece_length))
        return fail("piece count does not match the length");
    for (std::size_t i = 0; i < digests.size(); i += 20) m.Pieces.push_back(digests.substr(i, 20));
    // Canonical input re-encodes to the bytes it was read from, which are what the hash covers.
    m.InfoHash = crypto::sha1_hex(encode(info));
    return util::ok();
}

}  // namespace

util::Result<Metainfo> parse_metainfo(std::string_view data) {
    auto root = decode(data);
    // Passed on without the "metainfo: " prefix, so the caller sees the bencode error as it is.
    if (!root) return root.error();
    if (!root->is_dict()) return fail("not a dictionary");
    Metainfo m;
    const Value* info = root->find("info");
    if (info == nullptr) return fail("no info dictionary");
    if (auto st = read_info(*info, m); !st) return st.error();

    if (const Value* a = root->find("announce")) {
        if (!a->is_string()) return fail("announce is not a string");
        m.Announce = a->as_string();
    }
    if (const Value* tiers = root->find("announce-list")) {
        if (!tiers->is_list()) return fail("announce-list is not a list");
        for (const auto& tier : tiers->as_list()) {
            auto urls = string_list(tier, "announce-list tier");
            if (!urls) return urls.error();
            m.announce_list.push_back(std::move(*urls));
        }
    }
    if (const Value* ws = root->find("url-list")) {
        // A bare string is one web seed; a list may hold several or none.
        if (ws->is_string()) {
            m.web_seeds.push_back(ws->as_string());
        } else {
            auto urls = string_list(*ws, "url-list");
            if (!urls) return urls.error();
            m.web_seeds = std::move(*urls);
        }
    }
    if (const Value* nodes = root->find("nodes")) {
        if (!nodes->is_list()) return fail("nodes is not a list");
        for (const auto& n : nodes->as_list()) {
            // One unreadable node fails the whole parse; the nodes read before it are discarded.
            auto dn = node(n);
            if (!dn) return dn.error();
            m.nodes.push_back(std::move(*dn));
        }
    }
    return m;
}

}  // namespace torrent
