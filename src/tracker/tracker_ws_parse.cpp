/*
 * Turns the text of one client message into a WebTorrentMessage, or into an error on which
 * handle_message has the connection closed. Small helpers each check one key and fill one field,
 * leaving the field as it was when the key is absent, and the first error ends the parse.
 * Top-level keys are strict, while unusable entries inside `offers` are skipped. No state is
 * shared, so calls need no lock.
 */
#include <algorithm>

#include "tracker/tracker_ws.h"

namespace tracker {
namespace {

using util::Error;

// An identifier key: a string of at most max_id bytes, or absent/null.
util::Status get_id(const json::Value& obj, const char* key, std::size_t max_id, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return util::ok();
    if (!it->is_string() || it->get_ref<const std::string&>().size() > max_id)
        return Error(std::string("invalid ") + key);
    out = it->get<std::string>();
    return util::ok();
}

// Unlike get_id, a null is stored: the optional then holds a JSON null, so the caller can tell a
// key sent as null from one left out.
util::Status get_object(const json::Value& obj, const char* key, std::optional<json::Value>& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return util::ok();
    if (!it->is_null() && !it->is_object()) return Error(std::string("invalid ") + key);
    out = *it;
    return util::ok();
}

util::Status get_info_hashes(const json::Value& obj, const WebTorrentLimits& lim, std::vector<std::string>& out,
                             bool& list) {
    auto it = obj.find("info_hash");
    if (it == obj.end() || it->is_null()) return util::ok();
    auto add = [&](const json::Value& v) -> util::Status {
        if (!v.is_string() || v.get_ref<const std::string&>().size() > lim.max_id) return Error("invalid info_hash");
        const auto& s = v.get_ref<const std::string&>();
        // Past the limit further hashes are ignored without an error, though each is still checked
        // above. A list of "A", "B", "A" yields A and B.
        if (out.size() < lim.max_scrape_hashes && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
        return util::ok();
    };
    if (!it->is_array()) return add(*it);
    list = true;
    for (const auto& v : *it)
        if (auto st = add(v); !st) return st;
    return util::ok();
}

}  // namespace

const std::string& WebTorrentMessage::InfoHash() const {
    // Static, because the function returns a reference that must outlive the call.
    static const std::string kNone;
    return InfoHashes.empty() ? kNone : InfoHashes.front();
}

util::Result<WebTorrentMessage> parse_web_torrent_message(std::string_view text, const WebTorrentLimits& lim) {
    // Checked first so that an oversized text costs no parsing.
    if (text.size() > lim.max_message) return Error("message too large");
    auto parsed = json::parse(text);
    if (!parsed) return Error("invalid JSON");
    const json::Value& obj = *parsed;
    if (!obj.is_object()) return Error("not an object");

    WebTorrentMessage m;
    if (auto it = obj.find("action"); it != obj.end() && !it->is_null()) {
        if (!it->is_string()) return Error("invalid action");
        m.Action = it->get<std::string>();
    }
    if (auto st = get_info_hashes(obj, lim, m.InfoHashes, m.info_hash_list); !st) return st.error();
    for (auto [key, field] : {std::pair{"peer_id", &m.PeerID},
                              {"to_peer_id", &m.ToPeerID},
                              {"from_peer_id", &m.FromPeerID},
                              {"offer_id", &m.offer_id},
                              {"event", &m.Event}})
        if (auto st = get_id(obj, key, lim.max_id, *field); !st) return st.error();
    if (auto st = get_object(obj, "answer", m.Answer); !st) return st.error();
    if (auto st = get_object(obj, "offer", m.Offer); !st) return st.error();
    if (auto it = obj.find("numwant"); it != obj.end() && !it->is_null()) {
        // An unsigned value above INT64_MAX is capped there before the cast, which would otherwise
        // turn it negative. Negative integers pass through for wanted to clamp, and a fraction
        // such as 10.5 is an error.
        if (it->is_number_unsigned())
            m.NumWant = static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX));
        else if (it->is_number_integer())
            m.NumWant = it->get<int64_t>();
        else
            return Error("invalid numwant");
    }
    if (auto it = obj.find("offers"); it != obj.end() && !it->is_null()) {
        if (!it->is_array()) return Error("invalid offers");
        for (const auto& o : *it) {
            // Counts kept offers, so skipped entries do not use up the limit, and whatever follows
            // the last kept one is not looked at.
            if (m.offers.size() == lim.max_offers) break;
            if (!o.is_object()) continue;
            auto id = o.find("offer_id");
            auto offer = o.find("offer");
            if (id == o.end() || !id->is_string() || id->get_ref<const std::string&>().size() > lim.max_id) continue;
            if (offer == o.end() || !offer->is_object()) continue;
            m.offers.push_back({id->get<std::string>(), *offer});
        }
    }
    return m;
}

}  // namespace tracker
