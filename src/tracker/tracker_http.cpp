/*
 * Answers announce and scrape requests over HTTP: it checks the method, parses the query, asks the
 * Tracker and sends a bencoded body. Bad requests get a 400, and an unavailable shared store gets
 * a 503 with Retry-After. Announce replies are marked no-cache; scrape replies are not.
 */
#include "http/host.h"
#include "log/log.h"
#include "tracker/tracker.h"

namespace tracker {
namespace {

void reply(http::ResponseWriter& w, int status, std::string_view body, bool no_cache) {
    w.header().set("Content-Type", "text/plain");
    if (no_cache) w.header().set("Cache-Control", "no-cache");
    w.write_header(status);
    w.write(body);
}

void announce_failure(http::ResponseWriter& w, std::string_view message) {
    reply(w, 400, encode_failure(message), true);
}

void scrape_failure(http::ResponseWriter& w, std::string_view message) {
    reply(w, 400, encode_failure(message), false);
}

}  // namespace

void Tracker::AnnounceHandler(http::ResponseWriter& w, http::Request& req) {
    if (req.method != "GET" && req.method != "HEAD") return announce_failure(w, "Method not allowed");
    // The peer's address is taken from the request and the trusted proxy list; parse_announce
    // reads no address from the query.
    auto parsed = parse_announce(parse_raw_query(req.raw_query), http::client_ip(req, opts_.trusted_proxies),
                                 config_.default_numwant, config_.max_numwant);
    if (!parsed) {
        logx::logf("Invalid announce request: {}", parsed.error().message());
        return announce_failure(w, "Invalid request: " + parsed.error().message());
    }
    // An unparsable host leaves parsed->Host as it was and does not fail the announce;
    // gateway_peer needs it just when neither a peer host nor a public URL is set.
    if (auto authority = http::parse_host_authority(req.host)) parsed->Host = std::move(*authority);
    // This must come before process_announce, which creates a swarm for whatever hash it is given.
    if (!gateway_->IsValidInfoHash(parsed->InfoHash)) {
        logx::logf("Unknown info_hash: {}", parsed->InfoHash);
        return announce_failure(w, "Unknown info_hash");
    }
    AnnounceResponse resp = process_announce(*parsed);
    if (!resp.FailureReason.empty()) {
        w.header().set("Retry-After", "30");
        return reply(w, 503, encode_failure(resp.FailureReason), true);
    }
    reply(w, 200, encode_announce_response(resp), true);
}

void Tracker::ScrapeHandler(http::ResponseWriter& w, http::Request& req) {
    if (req.method != "GET" && req.method != "HEAD") return scrape_failure(w, "Method not allowed");
    std::vector<std::string> hashes;
    bool present = false;
    for (auto& [k, v] : parse_raw_query(req.raw_query)) {
        if (k != "info_hash") continue;
        present = true;
        hashes.push_back(std::move(v));
    }
    // A hash of the wrong length still counts as present. scrape_keys drops it later, so a request
    // with nothing but such hashes gets a 200 with an empty files dictionary.
    if (!present) return scrape_failure(w, "Missing info_hash parameter");
    auto entries = scrape_any(hashes);
    if (!entries) {
        w.header().set("Retry-After", "30");
        return reply(w, 503, encode_failure(kSwarmsUnavailable), false);
    }
    reply(w, 200, encode_scrape_response(*entries), false);
}

// The handler shares ownership, so the Tracker lives at least as long as the handler does.
http::SyncHandler make_announce_handler(std::shared_ptr<Tracker> t) {
    return [t = std::move(t)](http::ResponseWriter& w, http::Request& r) { t->AnnounceHandler(w, r); };
}

http::SyncHandler make_scrape_handler(std::shared_ptr<Tracker> t) {
    return [t = std::move(t)](http::ResponseWriter& w, http::Request& r) { t->ScrapeHandler(w, r); };
}

}  // namespace tracker
