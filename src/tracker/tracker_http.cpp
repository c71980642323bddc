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
    reply(w, 400, EncodeFailure(message), true);
}

void scrape_failure(http::ResponseWriter& w, std::string_view message) {
    reply(w, 400, EncodeFailure(message), false);
}

}  // namespace

void Tracker::AnnounceHandler(http::ResponseWriter& w, http::Request& req) {
    if (req.method != "GET" && req.method != "HEAD") return announce_failure(w, "Method not allowed");
    auto parsed = ParseAnnounce(ParseRawQuery(req.raw_query), http::ClientIP(req, opts_.trusted_proxies),
                                config_.default_numwant, config_.max_numwant);
    if (!parsed) {
        logx::logf("Invalid announce request: {}", parsed.error().message());
        return announce_failure(w, "Invalid request: " + parsed.error().message());
    }
    if (auto authority = http::ParseHostAuthority(req.host)) parsed->Host = std::move(*authority);
    if (!gateway_->IsValidInfoHash(parsed->InfoHash)) {
        logx::logf("Unknown info_hash: {}", parsed->InfoHash);
        return announce_failure(w, "Unknown info_hash");
    }
    AnnounceResponse resp = ProcessAnnounce(*parsed);
    if (!resp.FailureReason.empty()) {
        w.header().set("Retry-After", "30");
        return reply(w, 503, EncodeFailure(resp.FailureReason), true);
    }
    reply(w, 200, EncodeAnnounceResponse(resp), true);
}

void Tracker::ScrapeHandler(http::ResponseWriter& w, http::Request& req) {
    if (req.method != "GET" && req.method != "HEAD") return scrape_failure(w, "Method not allowed");
    std::vector<std::string> hashes;
    bool present = false;
    for (auto& [k, v] : ParseRawQuery(req.raw_query)) {
        if (k != "info_hash") continue;
        present = true;
        hashes.push_back(std::move(v));
    }
    if (!present) return scrape_failure(w, "Missing info_hash parameter");
    auto entries = ScrapeAny(hashes);
    if (!entries) {
        w.header().set("Retry-After", "30");
        return reply(w, 503, EncodeFailure(kSwarmsUnavailable), false);
    }
    reply(w, 200, EncodeScrapeResponse(*entries), false);
}

http::SyncHandler MakeAnnounceHandler(std::shared_ptr<Tracker> t) {
    return [t = std::move(t)](http::ResponseWriter& w, http::Request& r) { t->AnnounceHandler(w, r); };
}

http::SyncHandler MakeScrapeHandler(std::shared_ptr<Tracker> t) {
    return [t = std::move(t)](http::ResponseWriter& w, http::Request& r) { t->ScrapeHandler(w, r); };
}

}  // namespace tracker
