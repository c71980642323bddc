/*
 * Checks the JSON of the P2P status and WebTorrent info handlers and the text of the generated
 * magnet links, with no server running. Handlers are called directly with a Recorder as the
 * response writer, and the recorded body is parsed and compared. The status tests describe the
 * process through a Sources struct of plain values and callbacks; a callback left unset stands for
 * a component that is not attached. Time, web seed counters and process figures are injected the
 * same way, so the expected numbers are exact; one test also reads the real figures of its own
 * process.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include "api/gateway.h"
#include "http_fakes.h"
#include "p2p/p2p.h"

namespace p2p {
namespace {

using testsupport::Recorder;

// The single figure it reports, 3 nodes, is followed through Sources::dht_stats into the data
// object that DHTStatsHandler answers with.
struct FakeDHT : api::DHTBootstrap {
    void AnnounceNewTorrent(const std::string&, int) override {}
    json::Value GetDHTStats() override { return {{"nodes_in_table", 3}}; }
};

// Runs a handler on a bare GET request and returns the parsed body. The content type is checked on
// error answers too, since the 503 cases also pass through here.
json::Value call(const http::SyncHandler& h, int* status = nullptr) {
    Recorder w;
    http::Request req;
    req.method = "GET";
    h(w, req);
    if (status) *status = w.code;
    EXPECT_EQ(w.sent.get("Content-Type"), "application/json");
    return json::parse(w.body).value();
}

TEST(P2PStatus, EndpointsFollowWhatIsAttached) {
    struct Case {
        const char* name;
        std::string mode;
        bool dht_enabled, tracker, dht;
        int connectivity, dht_status;
        const char* dht_message;
    };
    // The connectivity score starts at 30 and gains 25 for the tracker and 25 for the DHT: 30, 55
    // with one of them, 80 with both. The DHT endpoint looks at configuration before attachment: a
    // false dht_enabled or the unknown mode "peer" gives "not enabled" even with a DHT attached,
    // while an enabled but unattached one gives "not available". The score and the stats follow
    // attachment alone, as "dht_switched_off" shows.
    const Case cases[] = {
        {"nothing", "gateway-only", false, false, false, 30, 503, "DHT service not enabled"},
        {"unified_before_attach", "unified", true, true, false, 55, 503, "DHT bootstrap not available"},
        {"unified_attached", "unified", true, true, true, 80, 200, nullptr},
        {"dht_only", "dht-only", true, false, true, 55, 200, nullptr},
        {"dht_switched_off", "unified", false, true, true, 80, 503, "DHT service not enabled"},
        {"unknown_mode", "peer", true, false, true, 55, 503, "DHT service not enabled"},
    };
    const auto t0 = Clock::time_point{} + std::chrono::hours(500000);
    for (const auto& c : cases) {
        Sources s;
        s.mode = c.mode;
        s.dht_enabled = c.dht_enabled;
        auto dht = std::make_shared<FakeDHT>();
        if (c.tracker) s.tracker_started = [t0] { return std::optional(t0); };
        if (c.dht) {
            s.dht_attached = [] { return true; };
            s.dht_stats = [dht] { return dht->GetDHTStats(); };
        }
        // The clock stands 2500 ms after the tracker's start, so the uptime must come out as 2.5
        // with its fraction kept.
        s.now = [t0] { return t0 + std::chrono::milliseconds(2500); };

        json::Value stats = call(P2PStatsHandler(s));
        EXPECT_EQ(stats.contains("tracker"), c.tracker) << c.name;
        EXPECT_EQ(stats.contains("dht"), c.dht) << c.name;
        EXPECT_TRUE(stats.contains("webseed")) << c.name;
        EXPECT_EQ(stats["coordination"]["integration_active"], c.tracker && c.dht) << c.name;
        if (c.tracker) {
            EXPECT_DOUBLE_EQ(stats["tracker"]["uptime_seconds"].get<double>(), 2.5) << c.name;
        }
        if (c.dht) {
            EXPECT_EQ(stats["dht"]["routing_table_size"], "N/A") << c.name;
        }

        json::Value diag = call(P2PDiagnosticsHandler(s));
        EXPECT_EQ(diag["connectivity_score"], c.connectivity) << c.name;
        EXPECT_EQ(diag["tracker_accessible"], c.tracker) << c.name;
        EXPECT_EQ(diag["dht_reachable"], c.dht) << c.name;

        int status = 0;
        json::Value d = call(DHTStatsHandler(s), &status);
        EXPECT_EQ(status, c.dht_status) << c.name;
        if (c.dht_message) {
            EXPECT_EQ(d["error"]["message"], c.dht_message) << c.name;
            EXPECT_EQ(d["error"]["type"], "service_unavailable_error") << c.name;
        } else {
            // The parentheses around the value keep the commas inside its braces from being read
            // as separators of the macro's arguments.
            EXPECT_EQ(d, (json::Value{{"success", true}, {"data", {{"nodes_in_table", 3}}}})) << c.name;
        }
    }
}

TEST(P2PStatus, WebSeedFigures) {
    struct Case {
        WebSeedFigures f;
        double rate;
        const char* served;
        const char* efficiency;
    };
    // With no lookups at all the hit rate must be 0, not the result of dividing by zero. In the
    // second case 3 << 19 is 1572864 bytes, or 1.50 MB at 1 << 20 bytes each, and 3 hits out of 3
    // + 1 lookups give 0.75.
    const Case cases[] = {
        {{}, 0.0, "0.00 MB", "0.0%"},
        {{.active_transfers = 2,
          .bytes_served = 3 << 19,
          .cache_hits = 3,
          .cache_misses = 1,
          .cached_pieces = 4,
          .cache_bytes = 1 << 20},
         0.75,
         "1.50 MB",
         "75.0%"},
    };
    for (const auto& c : cases) {
        Sources s;
        s.webseed = [f = c.f] { return f; };
        json::Value w = call(P2PStatsHandler(s))["webseed"];
        EXPECT_EQ(w["bandwidth_served"], c.served);
        EXPECT_EQ(w["cache_efficiency"], c.efficiency);
        EXPECT_DOUBLE_EQ(w["cache_hit_rate"].get<double>(), c.rate);
        EXPECT_EQ(w["active_transfers"], c.f.active_transfers);
        EXPECT_EQ(w["cached_pieces"], c.f.cached_pieces);
        EXPECT_DOUBLE_EQ(w["cache_size_mb"].get<double>(), static_cast<double>(c.f.cache_bytes) / (1 << 20));
        EXPECT_DOUBLE_EQ(call(P2PDiagnosticsHandler(s))["performance"]["cache_efficiency"].get<double>(), c.rate);
    }
}

// The diagnostics report what the process holds: a thread and a file the test opens show up.
TEST(P2PStatus, DiagnosticsReportTheProcessItself) {
    const util::ProcessFigures before = util::read_process_figures();
    EXPECT_GT(before.resident_bytes, 0);
    std::promise<void> release;
    // The thread stays blocked on the future until release is set, so it is certain to be alive
    // while the second snapshot is taken. The file is likewise closed only after that snapshot,
    // which makes both differences exactly one.
    std::thread extra([done = release.get_future()]() mutable { done.wait(); });
    FILE* opened = std::fopen("/proc/self/status", "r");
    ASSERT_NE(opened, nullptr);
    const util::ProcessFigures during = util::read_process_figures();
    std::fclose(opened);
    release.set_value();
    extra.join();
    EXPECT_EQ(during.threads, before.threads + 1);
    EXPECT_EQ(during.open_files, before.open_files + 1);

    Sources s;
    s.process = [] { return util::ProcessFigures{.resident_bytes = 3 << 19, .threads = 7, .open_files = 9}; };
    json::Value r = call(P2PDiagnosticsHandler(s))["resources"];
    EXPECT_EQ(r, (json::Value{{"resident_memory_mb", 1.5}, {"threads", 7}, {"open_files", 9}}));
}

TEST(WebTorrentMagnet, NamesTheGatewaysOwnTrackerAndSources) {
    const std::string hash(64, 'f');
    const std::string ws_http = "ws=http%3A%2F%2Fa.example%3A8080%2Fapi%2Fwebseed%2F" + hash + "%2F";
    struct Case {
        const char* name;
        std::string stored, public_url;
        std::string tracker;                // the gateway's own tr, last of the trackers; empty: none runs
        std::vector<std::string> appended;  // after the trackers
    };
    // The tracker's scheme follows the public URL: http gives ws, https gives wss, and a trailing
    // slash is not doubled. Without a public URL the tracker falls back to localhost and the given
    // port, and the sources become bare paths. In "stored_sources_not_repeated" the stored links
    // are percent-encoded, yet must be recognised as the same URLs, so only trackers are added.
    const Case cases[] = {
        {"http_with_port",
         "magnet:?dn=a&xt=urn:btih:00",
         "http://a.example:8080",
         "ws://a.example:8080/tracker",
         {"&ws=http://a.example:8080/api/webseed/" + hash + "/", "&xs=http://a.example:8080/api/torrent/" + hash}},
        {"https_default_port",
         "magnet:?dn=a&xt=urn:btih:00",
         "https://files.example.org/",
         "wss://files.example.org/tracker",
         {"&ws=https://files.example.org/api/webseed/" + hash + "/",
          "&xs=https://files.example.org/api/torrent/" + hash}},
        {"no_public_url",
         "magnet:?dn=a&xt=urn:btih:00",
         "",
         "ws://localhost:9876/tracker",
         {"&ws=/api/webseed/" + hash + "/", "&xs=/api/torrent/" + hash}},
        {"stored_sources_not_repeated",
         "magnet:?dn=a&" + ws_http + "&xs=http%3A%2F%2Fa.example%3A8080%2Fapi%2Ftorrent%2F" + hash + "&xt=urn:btih:00",
         "http://a.example:8080",
         "ws://a.example:8080/tracker",
         {}},
        {"no_tracker_running",
         "magnet:?dn=a&xt=urn:btih:00",
         "http://a.example:8080",
         "",
         {"&ws=http://a.example:8080/api/webseed/" + hash + "/", "&xs=http://a.example:8080/api/torrent/" + hash}},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> public_trackers = {"wss://a.example.net", "wss://b.example.net"};
        std::string m =
            generateWebTorrentMagnet(c.stored, hash, {c.public_url, 9876, !c.tracker.empty(), public_trackers});
        // The gateway's own signalling tracker comes before the configured ones.
        std::string want = c.stored;
        if (!c.tracker.empty()) want += "&tr=" + c.tracker;
        for (const auto& t : public_trackers) want += "&tr=" + t;
        for (const auto& a : c.appended) want += a;
        EXPECT_EQ(m, want) << c.name;
    }
    // An empty stored magnet stays empty; no trackers or sources are attached to it.
    EXPECT_EQ(generateWebTorrentMagnet("", hash, {"http://a", 1}), "");
}

TEST(WebTorrentInfo, Answers) {
    const std::string hash(64, 'a');
    const WebTorrentSite site{"http://a.example:8080", 8080};
    struct Case {
        const char* name;
        std::optional<TorrentFile> file;  // nullopt: the resolver refused with 403
        int status;
        std::function<void(const json::Value&)> check;
    };
    const torrent::TorrentInfo t{
        .InfoHash = std::string(40, 'b'), .TorrentData = "d4:infodee", .Magnet = "magnet:?xt=urn:btih:bb"};
    const Case cases[] = {
        {"refused", std::nullopt, 403, nullptr},
        {"no_torrent",
         TorrentFile{.FileHash = hash, .FileName = "blob.bin", .Size = 10, .torrent = std::nullopt, .IsVideo = false},
         404,
         [](const json::Value& v) {
             EXPECT_EQ(v["error"]["message"], "Torrent not available");
             EXPECT_EQ(v["error"]["details"], "File does not have torrent information");
         }},
        {"video_of_100_mib",
         TorrentFile{.FileHash = hash, .FileName = "v.mp4", .Size = 100 << 20, .torrent = t, .IsVideo = true}, 200,
         [&](const json::Value& v) {
             EXPECT_EQ(v["info_hash"], t.InfoHash);
             EXPECT_EQ(v["name"], "v.mp4");
             // 100 MiB is 104857600 bytes, which pieces of 524288 bytes divide into 200.
             EXPECT_EQ(v["piece_length"], 524288);
             EXPECT_EQ(v["size"], 100 << 20);
             EXPECT_EQ(v["streaming_supported"], true);
             EXPECT_EQ(v["webseed_url"], "http://a.example:8080/api/webseed/" + hash + "/");
             // Compared with the generator's own result for the same site; the exact text is
             // pinned by the magnet test above.
             EXPECT_EQ(v["magnet_uri"], generateWebTorrentMagnet(t.Magnet, hash, site));
         }},
    };
    for (const auto& c : cases) {
        // A resolver that returns nullopt has already written the response. The handler must then
        // add nothing: the status has to stay 403 and the body has to remain parseable JSON.
        FileResolver resolve = [&c](http::ResponseWriter& w, http::Request&) -> std::optional<TorrentFile> {
            if (!c.file) {
                w.write_header(403);
                w.write("{}");
            }
            return c.file;
        };
        int status = 0;
        json::Value v = [&] {
            Recorder w;
            http::Request req;
            WebTorrentInfoHandler(resolve, [&](const http::Request&) { return site; })(w, req);
            status = w.code;
            return json::parse(w.body).value();
        }();
        EXPECT_EQ(status, c.status) << c.name;
        if (c.check) c.check(v);
    }
}

}  // namespace
}  // namespace p2p
