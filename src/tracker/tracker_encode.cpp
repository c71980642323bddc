/*
 * Builds bencoded reply bodies for announces, scrapes and failures by filling a torrent::Dict and
 * passing it to torrent::encode. Optional announce fields are left out when empty or zero, while
 * the interval and both peer counts are sent even when zero.
 */
#include "crypto/hash.h"
#include "torrent/bencode.h"
#include "tracker/tracker.h"

namespace tracker {

std::string encode_announce_response(const AnnounceResponse& resp) {
    torrent::Dict d;
    if (!resp.FailureReason.empty()) d["failure reason"] = resp.FailureReason;
    if (!resp.WarningMessage.empty()) d["warning message"] = resp.WarningMessage;
    d["interval"] = resp.Interval;
    if (resp.MinInterval != 0) d["min interval"] = resp.MinInterval;
    if (!resp.TrackerID.empty()) d["tracker id"] = resp.TrackerID;
    d["complete"] = resp.Complete;
    d["incomplete"] = resp.Incomplete;
    // A compact reply carries one byte string with six bytes per peer, already packed by
    // compact_peer; otherwise each peer becomes its own dictionary.
    if (resp.compact_peers) {
        d["peers"] = resp.peers_compact;
    } else {
        torrent::List peers;
        for (const auto& p : resp.peer_list)
            peers.push_back(torrent::Dict{{"ip", p.IP}, {"peer id", p.PeerID}, {"port", p.Port}});
        d["peers"] = std::move(peers);
    }
    return torrent::encode(std::move(d));
}

std::string encode_scrape_response(const std::vector<std::pair<std::string, ScrapeEntry>>& files) {
    torrent::Dict f;
    for (const auto& [hash, e] : files)
        f[hash] = torrent::Dict{{"complete", e.Complete}, {"downloaded", e.Downloaded}, {"incomplete", e.Incomplete}};
    return torrent::encode(torrent::Dict{{"files", std::move(f)}});
}

std::string encode_failure(std::string_view message) {
    return torrent::encode(torrent::Dict{{"failure reason", message}});
}

// The 8-character prefix plus 6 random bytes written as 12 hex digits make 20 characters, the
// length twenty_bytes demands of a peer id.
std::string generateWebSeedPeerID() { return "-QL0001-" + crypto::to_hex(crypto::random_bytes(6)); }

}  // namespace tracker
