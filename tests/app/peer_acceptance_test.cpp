// Real BitTorrent clients given only the magnet an upload returns, its web seed and torrent
// file taken out, complete the file from the gateway's seed on the peer wire: found through
// the gateway's tracker, through its DHT node, or named directly. Hostile peers do not take
// the gateway down.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <random>
#include <thread>

#include "crypto/hash.h"
#include "fs_fixtures.h"
#include "json/json.h"
#include "node_support.h"
#include "process_session.h"
#include "quenlow_process.h"
#include "raw_client.h"

namespace {

using namespace apptest;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kToken = "peer-acceptance-token";
const std::string kOwner(64, 'c');

// The magnet without ws= and xs= (so nothing comes from HTTP) and without the trackers other
// than the gateway's own announce URL (none at all when keep_tracker is false).
std::string wire_only(const std::string& magnet, bool keep_tracker) {
    // Rebuilds the magnet one parameter at a time. What stays keeps its order and its encoding,
    // since the parts are copied and never decoded.
    std::string out = "magnet:?";
    std::string_view rest = std::string_view(magnet).substr(std::string_view("magnet:?").size());
    bool first = true;
    while (!rest.empty()) {
        // With no '&' left, amp is npos: substr then takes the whole remainder as the last part,
        // and rest becomes empty, which ends the loop.
        auto amp = rest.find('&');
        std::string_view part = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (part.starts_with("ws=") || part.starts_with("xs=")) continue;
        if (part.starts_with("tr=") && (!keep_tracker || part.find("%2Fannounce") == std::string_view::npos ||
                                        part.find("127.0.0.1") == std::string_view::npos))
            continue;
        // The separator goes before the second and later kept parts only, so dropping the first
        // parameter leaves no stray '&' after the question mark.
        if (!first) out += '&';
        out += part;
        first = false;
    }
    return out;
}

// Reads the resident set size from the kernel's status file, where the line looks like "VmRSS:
// 12345 kB". stoul skips the blanks and stops at the unit. The result is 0 when the process is
// gone or the line is absent.
std::size_t rss_kib(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}

class PeerAcceptance : public ::testing::Test {
protected:
    void SetUp() override {
        if (run_command(std::string(kPython) + " -c 'import libtorrent' 2>/dev/null").second != 0)
            GTEST_SKIP() << "python3-libtorrent is not installed";
        if (run_command("curl --version >/dev/null 2>&1").second != 0) GTEST_SKIP() << "curl is not installed";
        yaml_ = q_.config("unified", true, false, true);
        // The upload of about 20 MiB needs a limit above the default 10MB, and chunks of 1 MiB
        // keep their number small. If the generated text no longer holds one of these strings,
        // find gives npos and replace throws, so the edit cannot be skipped silently.
        for (auto [from, to] :
             {std::pair{"blob_threshold: 1024\n  chunk_size: 4096", "blob_threshold: 1048576\n  chunk_size: 1048576"},
              std::pair{"max_upload_size: 10MB", "max_upload_size: 200MB"}})
            yaml_.replace(yaml_.find(from), std::string_view(from).size(), to);
        q_.start(yaml_);
        ASSERT_TRUE(q_.wait_for_port(q_.gateway_port)) << q_.log();
        // An open gateway port says nothing about the peer port, so the seeding line is awaited
        // separately before a test connects there.
        ASSERT_TRUE(q_.wait_for_log("Peer wire seeding on TCP port " + std::to_string(q_.peer_port))) << q_.log();
        ASSERT_TRUE(add_session(q_, kToken, kOwner));

        // The fixed seed gives the same bytes on each run. The size, 20975841 bytes, makes 20 full
        // chunks of 1 MiB and a last one of 4321 bytes, so the clients also have to fetch a short
        // end piece.
        std::mt19937_64 rng(21);
        content_.resize(20 * 1024 * 1024 + 4321);
        for (auto& c : content_) c = static_cast<char>(rng());
        const fs::path file = q_.dir() / "wire file.bin";
        std::ofstream(file, std::ios::binary) << content_;
        // With -f curl exits non-zero on an HTTP error, so the exit status below also covers an
        // upload the gateway turned down. The quotes around the path are needed for the space in
        // the file name.
        auto up = run_command("curl -sf -H 'Authorization: Bearer " + std::string(kToken) + "' -F 'file=@\"" +
                              file.string() + "\"' " + url("/api/upload"));
        ASSERT_EQ(up.second, 0) << up.first << q_.log();
        auto answer = json::parse(up.first);
        ASSERT_TRUE(answer.ok()) << up.first;
        magnet_ = (*answer)["magnet_link"].get<std::string>();
        ASSERT_NE(magnet_.find("ws="), std::string::npos) << "browsers keep their web seed: " << magnet_;
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(q_.gateway_port) + path;
    }
    // libtorrent from the magnet into a fresh directory; its output.
    std::string libtorrent(const std::string& magnet, const std::string& dir, const std::string& dht = "") {
        // Each caller names its own directory, so a copy can only come from that run of the
        // client.
        fs::create_directories(q_.dir() / dir);
        auto r = run_command(std::string(kPython) + " " QUENLOW_SOURCE_DIR "/tests/e2e/peer_libtorrent.py '" + magnet +
                             "' '" + (q_.dir() / dir).string() + "' 90 " + dht + " 2>&1");
        // ASSERT macros return without a value and so cannot be used in a function that returns a
        // string. EXPECT records the failure, and the output still reaches the caller.
        EXPECT_EQ(r.second, 0) << r.first << q_.log();
        expect_copy((q_.dir() / dir / "wire file.bin").string(), "libtorrent's copy differs");
        return r.first;
    }
    // A client's copy against the stored content: compared whole, never printed or diffed (a
    // line diff of two 20 MiB random strings takes more memory than the machine has).
    void expect_copy(const std::string& path, const char* what) const {
        const std::string got = testsupport::read_file(path);
        EXPECT_TRUE(got == content_) << what << " (" << got.size() << " of " << content_.size() << " bytes)";
    }
    json::Value p2p_stats() {
        const std::string r = http_get(q_.gateway_port, "/api/p2p/stats");
        // Without a blank line find gives npos, and adding 4 wraps round to 3. Parsing then starts
        // inside the status line, fails, and the caller gets an empty value instead of an
        // exception.
        auto v = json::parse(r.substr(std::min(r.size(), r.find("\r\n\r\n") + 4)));
        return v.ok() ? *v : json::Value();
    }

    Quenlow q_;
    std::string yaml_, content_, magnet_;
};

TEST_F(PeerAcceptance, LibtorrentAndAria2CompleteTheMagnetThroughTheGatewaysTrackerAlone) {
    const std::string magnet = wire_only(magnet_, true);
    // Confirms that the gateway's own tracker survived the filter, since a magnet without any
    // would leave the clients no way to find the seed.
    ASSERT_NE(magnet.find("tr="), std::string::npos) << magnet;
    const std::string out = libtorrent(magnet, "lt");
    EXPECT_NE(out.find("metadata received"), std::string::npos) << out;
    EXPECT_NE(out.find("payload " + std::to_string(content_.size())), std::string::npos) << out;
    // libtorrent's defaults try uTP first; the seed takes that connection and keeps it.
    EXPECT_NE(out.find("transports uTP\n"), std::string::npos) << out;

    // aria2 is optional: without it the test goes on with libtorrent's result alone.
    if (run_command("aria2c --version >/dev/null 2>&1").second == 0) {
        fs::create_directories(q_.dir() / "aria");
        // DHT, local discovery and peer exchange are switched off, which leaves the tracker in the
        // magnet as the only source of peers. A seed time of 0 makes aria2 exit once the file is
        // complete, and timeout turns a stalled download into a non-zero status.
        auto aria = run_command("cd '" + (q_.dir() / "aria").string() +
                                "' && timeout 120 aria2c --seed-time=0 --enable-dht=false --enable-dht6=false "
                                "--bt-enable-lpd=false --enable-peer-exchange=false --summary-interval=0 "
                                "--bt-save-metadata=false --console-log-level=warn '" +
                                magnet + "' 2>&1");
        EXPECT_EQ(aria.second, 0) << aria.first;
        expect_copy((q_.dir() / "aria" / "wire file.bin").string(), "aria2's copy differs");
    }

    auto stats = p2p_stats();
    ASSERT_TRUE(stats.contains("peer_wire")) << stats.dump();
    EXPECT_EQ(stats["peer_wire"]["port"], q_.peer_port);
    // A lower bound, because the number of copies sent depends on whether aria2 ran: libtorrent's
    // copy alone accounts for one full content size.
    EXPECT_GE(stats["peer_wire"]["bytes_uploaded"].get<int64_t>(), static_cast<int64_t>(content_.size()));
    EXPECT_GE(stats["peer_wire"]["metadata_requests_served"].get<int64_t>(), 1);
    const std::string metrics = http_get(q_.gateway_port, "/metrics");
    EXPECT_NE(metrics.find("# TYPE quenlow_peer_uploaded_bytes_total counter"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("quenlow_peer_connected "), std::string::npos);
}

TEST_F(PeerAcceptance, LibtorrentFindsTheSeedThroughTheGatewaysDHTNodeWithNoTracker) {
    const std::string magnet = wire_only(magnet_, false);
    // With no tracker left in the magnet, the DHT address passed below is the lead to the seed.
    ASSERT_EQ(magnet.find("tr="), std::string::npos) << magnet;
    const std::string out = libtorrent(magnet, "dht", "127.0.0.1:" + std::to_string(q_.dht_port));
    EXPECT_NE(out.find("metadata received"), std::string::npos) << out;
}

TEST_F(PeerAcceptance, NodeWebTorrentCompletesOverTCPFromThePeerPort) {
    if (!testnode::available() || !fs::exists(QUENLOW_SOURCE_DIR "/tests/e2e/node_modules/webtorrent"))
        GTEST_SKIP() << "node or the e2e packages (tests/e2e: npm ci) are not installed";
    fs::create_directories(q_.dir() / "wt");
    auto r = testnode::run({"--import", "./webtorrent/no_webrtc.mjs",
                            QUENLOW_SOURCE_DIR "/tests/e2e/webtorrent/peer_wire.mjs", wire_only(magnet_, false),
                            (q_.dir() / "wt").string(), "127.0.0.1:" + std::to_string(q_.peer_port), "90000"});
    ASSERT_EQ(r.status, 0) << r.out << q_.log();
    // The JSON report is the first line of the output, so whatever follows it is cut off before
    // parsing.
    auto v = json::parse(r.out.substr(0, r.out.find('\n')));
    ASSERT_TRUE(v.ok()) << r.out;
    EXPECT_EQ((*v)["ok"], true) << r.out;
    expect_copy((q_.dir() / "wt" / "wire file.bin").string(), "WebTorrent's copy differs");
}

TEST_F(PeerAcceptance, HostilePeersLeaveTheGatewayAnsweringWithBoundedMemory) {
    // "urn:btih:" is nine characters long and is followed by the info hash as 40 hex digits. The
    // handshake needs the 20 raw bytes, hence from_hex.
    auto hex = magnet_.substr(magnet_.find("urn:btih:") + 9, 40);
    std::string info_hash;
    ASSERT_TRUE(crypto::from_hex(hex, info_hash));
    // Builds the 68-byte opening message: the length byte 19, the 19-letter protocol name, 8
    // reserved bytes, the 20-byte info hash and a 20-byte peer id. The first literal is split
    // because \x13 would otherwise absorb the B as another hex digit, and the reserved bytes carry
    // an explicit length because they contain NULs.
    auto handshake = [&](const std::string& hash) {
        std::string h =
            "\x13"
            "BitTorrent protocol" +
            std::string("\0\0\0\0\0\x10\0\x04", 8) + hash + std::string(20, 'h');
        return h;
    };
    // Integers on the peer wire are big-endian: be32(13) gives the bytes 00 00 00 0D.
    auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    // The time is taken after the response has been read, so a slow answer fails as surely as a
    // wrong one.
    auto healthy_within_a_second = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        const std::string h = http_get(q_.gateway_port, "/api/health");
        return h.find("status") != std::string::npos && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1);
    };
    // The first peer and the idle process set the baseline.
    {
        // Reads the 68 bytes of the answering handshake, so the connection has been served before
        // memory is measured. The enclosing block closes it again.
        RawClient warm(q_.peer_port);
        warm.send(handshake(info_hash));
        warm.read_bytes(68, std::chrono::seconds(2));
    }
    const std::size_t rss_before = rss_kib(q_.pid());

    // Hundreds of half-open handshakes, held open while the rest goes on.
    std::vector<std::unique_ptr<RawClient>> half;
    // The lengths run from 0 to 59 bytes, all short of the 68 a handshake needs, so none of these
    // peers ever completes one. The vector keeps the sockets open through the checks that follow.
    for (int i = 0; i < 400; ++i) {
        half.push_back(std::make_unique<RawClient>(q_.peer_port));
        half.back()->send(handshake(info_hash).substr(0, static_cast<std::size_t>(i % 60)));
    }
    EXPECT_TRUE(healthy_within_a_second());
    // Each entry is a complete byte stream that must make the gateway hang up. In the last one,
    // message 2 declares interest and message 6 asks for a block: its length 13 is one id byte
    // plus three 4-byte fields. It names piece 20 at offset 1 MiB, far past the 4321 bytes that
    // remain there.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        // Read as an encrypted handshake's key, which lies outside its group.
        {"garbage", std::string(96, '\xff')},
        {"wrong hash", handshake(std::string(20, '\x01'))},
        {"2 GiB length prefix", handshake(info_hash) + be32(0x80000000u) + "\x07"},
        {"request beyond the end",
         handshake(info_hash) + be32(1) + "\x02" + be32(13) + "\x06" + be32(20) + be32(1 << 20) + be32(16384)},
    };
    for (const auto& c : cases) {
        RawClient p(q_.peer_port);
        p.send(c.bytes);
        EXPECT_TRUE(p.wait_closed(std::chrono::seconds(5))) << c.name;
    }
    // Request floods from many peers that never read.
    std::vector<std::unique_ptr<RawClient>> floods;
    // Interest is declared before the requests, as a real downloader would do before asking for
    // blocks.
    std::string flood = handshake(info_hash) + be32(1) + "\x02";
    // Each peer asks for 1000 blocks of 16 KiB, about 15.6 MiB. Twenty peers together ask for some
    // 312 MiB, so queuing every answer in memory would far exceed the 64 MiB of growth allowed
    // below.
    for (int i = 0; i < 1000; ++i)
        flood += be32(13) + "\x06" + be32(static_cast<uint32_t>(i % 20)) + be32(0) + be32(16384);
    for (int i = 0; i < 20; ++i) {
        // A small receive buffer fills at once, so the unread answers pile up on the gateway's
        // side and not in the client's kernel.
        floods.push_back(std::make_unique<RawClient>(q_.peer_port, RawClient::Options{.receive_buffer = 4096}));
        floods.back()->send(flood);
    }
    for (auto& f : floods) EXPECT_TRUE(f->wait_closed(std::chrono::seconds(5)));
    EXPECT_TRUE(healthy_within_a_second());
    // Checked before the memory, because rss_kib gives 0 for a process that has gone and 0 would
    // pass the upper bound.
    EXPECT_TRUE(q_.running());
    // Measured while the half-open peers are still held by this test, so their cost counts too.
    // The allowance of 64 * 1024 is in KiB, that is 64 MiB.
    const std::size_t rss_after = rss_kib(q_.pid());
    EXPECT_LT(rss_after, rss_before + 64 * 1024) << "RSS grew from " << rss_before << " to " << rss_after << " KiB";
    // The half-open ones are cut at the handshake deadline.
    for (auto& h : half) EXPECT_TRUE(h->wait_closed(std::chrono::seconds(15)));
    EXPECT_TRUE(healthy_within_a_second());
}

}  // namespace
