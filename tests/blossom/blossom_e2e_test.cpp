// The running binary's Blossom port with a real Blossom client (blossom-client-sdk, events
// signed by nostr-tools), files crossing between the gateway and Blossom, and clients that
// break off an upload.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "crypto/hash.h"
#include "json/json.h"
#include "node_support.h"
#include "process_session.h"
#include "quenlow_process.h"
#include "raw_client.h"

namespace {

using namespace apptest;

// Written straight into the session table by the test, so no login is needed to use the gateway.
constexpr const char* kToken = "blossom-e2e-session";
// Padded to 64 hex digits, the 32 bytes of a Nostr secret key.
const std::string kSecret = std::string(62, '0') + "2a";

// Binary mode keeps the bytes as they are for hashing. A file that cannot be opened reads as an
// empty string, not as an error.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Starts a fresh server process for each test, with its own directory, ports and temporary
// directory, so files left behind can be blamed on that test alone.
class BlossomE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // Made before the start, so the directory exists when the server first needs to spool an
        // upload.
        fs::create_directories(q_.dir() / "tmp");
        // The child inherits it: upload spools land where the test can look for leftovers.
        if (const char* t = std::getenv("TMPDIR")) saved_tmp_ = t;
        ::setenv("TMPDIR", (q_.dir() / "tmp").c_str(), 1);
        std::string yaml = q_.config("unified", true, true, false, "proxy:\n  enabled: true\n");
        // The port number singles out the Blossom section of the YAML. The extra settings go in
        // right after that line with the same indent, which makes them part of the section, so the
        // text must match what config() writes.
        const std::string port_line = "  port: " + std::to_string(q_.blossom_port) + "\n";
        yaml.insert(yaml.find(port_line) + port_line.size(),
                    std::string("  max_blob_size: 1MB\n") + (unsigned_uploads() ? "  require_auth: false\n" : ""));
        q_.start(yaml);
        // The child has its own copy of the environment by now, so restoring the test's value does
        // not affect it. An empty saved value means there was nothing to restore.
        if (saved_tmp_.empty())
            ::unsetenv("TMPDIR");
        else
            ::setenv("TMPDIR", saved_tmp_.c_str(), 1);
        // start() returning does not mean the server is listening; requests sent before both ports
        // answer could fail.
        ASSERT_TRUE(q_.wait_for_port(q_.blossom_port)) << q_.log();
        ASSERT_TRUE(q_.wait_for_port(q_.gateway_port)) << q_.log();
        ASSERT_TRUE(q_.wait_for_log("Blossom listening on http://")) << q_.log();
    }
    // The shipped default requires signed uploads; the framing cases send raw unsigned ones.
    virtual bool unsigned_uploads() const { return false; }
    std::string blossom() const { return "http://127.0.0.1:" + std::to_string(q_.blossom_port); }
    std::string gateway(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(q_.gateway_port) + path;
    }
    // Names of the files now in the server's TMPDIR; empty when every upload has cleaned up after
    // itself.
    std::vector<std::string> spools() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(q_.dir() / "tmp")) out.push_back(e.path().filename().string());
        return out;
    }

    Quenlow q_;
    std::string saved_tmp_;
};

TEST_F(BlossomE2E, BlossomClientWorksAgainstThePortAndFilesCrossWithTheGateway) {
    if (!testnode::available()) GTEST_SKIP() << "node or tests/e2e/node_modules missing";
    if (run_command("curl --version >/dev/null 2>&1").second != 0) GTEST_SKIP() << "curl is not installed";

    // A chunked file uploaded through the gateway by a logged-in user.
    const std::string owner(64, 'b');
    ASSERT_TRUE(add_session(q_, kToken, owner));
    // A fixed seed gives the same bytes, and so the same hash, on every run.
    std::mt19937_64 rng(7);
    std::string content(40'000, '\0');
    for (auto& c : content) c = static_cast<char>(rng());
    const fs::path file = q_.dir() / "clip.bin";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // curl reads it.
    std::ofstream(file, std::ios::binary) << content;
    // With -f curl exits with an error on an HTTP failure, so the exit status alone tells whether
    // the upload worked.
    auto up = run_command("curl -sf -H 'Authorization: Bearer " + std::string(kToken) + "' -F 'file=@" + file.string() +
                          "' " + gateway("/api/upload"));
    ASSERT_EQ(up.second, 0) << up.first << q_.log();
    const std::string gateway_hash = crypto::sha256_hex(content);

    // The script performs the whole client session and prints one JSON object with what it saw;
    // the expectations below only read that object. It is given the gateway file's hash so that it
    // can fetch that file through Blossom.
    auto run = testnode::run({QUENLOW_SOURCE_DIR "/tests/e2e/blossom/sdk.mjs", blossom(), kSecret, gateway_hash});
    ASSERT_EQ(run.status, 0) << run.out << q_.log();
    auto seen = json::parse(run.out);
    ASSERT_TRUE(seen.ok()) << run.out;
    auto& s = *seen;
    EXPECT_EQ(s["unsignedRefused"], true) << "uploads need authorization by default";
    EXPECT_EQ(s["anon"]["sha256"], s["anon"]["expected"]);
    EXPECT_EQ(s["anon"]["size"], 3000);
    EXPECT_EQ(s["signed"]["sha256"], s["signed"]["expected"]);
    EXPECT_EQ(s["signed"]["size"], 5000);
    EXPECT_EQ(s["signed"]["type"], "image/png");
    EXPECT_TRUE(s["signed"]["url"].get<std::string>().ends_with(s["signed"]["sha256"].get<std::string>() + ".png"));
    EXPECT_EQ(s["has"], true);
    EXPECT_EQ(s["hasMissing"], false);
    EXPECT_EQ(s["wholeMatches"], true);
    EXPECT_EQ(s["range"]["status"], 206);
    // Both ends of a range are included, so 100-199 is 100 bytes out of the 5000 uploaded.
    EXPECT_EQ(s["range"]["contentRange"], "bytes 100-199/5000");
    EXPECT_EQ(s["range"]["matches"], true);
    // Both uploads were signed (the default flow signs after HEAD /upload's 401), so both are listed.
    auto listed = s["listed"].get<std::vector<std::string>>();
    // Both lists are sorted because the order of the listing is not under test.
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> want = {s["anon"]["sha256"].get<std::string>(), s["signed"]["sha256"].get<std::string>()};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listed, want);
    EXPECT_EQ(s["hasAfterDelete"], false);
    EXPECT_EQ(s["gateway"]["sha256"], gateway_hash) << "the gateway's chunked file comes whole through Blossom";

    // The reverse: the first Blossom upload through the gateway's download route.
    const fs::path back = q_.dir() / "back.bin";
    // Unlike -f, --fail-with-body still writes the error response to the file, so the failure
    // message below can show it.
    auto down = run_command("curl -s --fail-with-body -A 'Mozilla/5.0 (X11; Linux x86_64)' -o '" + back.string() +
                            "' " + gateway("/api/download/" + s["anon"]["sha256"].get<std::string>()));
    ASSERT_EQ(down.second, 0) << slurp(back) << q_.log();
    EXPECT_EQ(crypto::sha256_hex(slurp(back)), s["anon"]["sha256"]);

    // What the client did is counted on /metrics: two uploads, a delete, the downloads.
    auto m = run_command("curl -s " + gateway("/metrics"));
    // The newline ends the number, so a count of 20 would not pass for 2.
    EXPECT_NE(m.first.find("quenlow_blossom_uploads_total 2\n"), std::string::npos) << m.first;
    EXPECT_NE(m.first.find("quenlow_blossom_deletes_total 1\n"), std::string::npos) << m.first;
    // Only zero is ruled out, which leaves the client free in how many requests it makes for its
    // downloads.
    EXPECT_EQ(m.first.find("quenlow_blossom_downloads_total 0\n"), std::string::npos) << m.first;
}

class BlossomE2EUnsigned : public BlossomE2E {
protected:
    // SetUp reads this while it writes the configuration. The override takes effect because gtest
    // calls SetUp after the object is fully constructed.
    bool unsigned_uploads() const override { return true; }
};

TEST_F(BlossomE2EUnsigned, UploadsCutOffOrMisframedLeaveNothingBehind) {
    const std::string body(50'000, 'z');
    // The first client sends 50,000 of the 100,000 bytes it declared. The second announces a chunk
    // of hex 200000, 2,097,152 bytes, and sends 1,052,672 of them, so the limit must act on bytes
    // received within an unfinished chunk or on the announced size. The third declares 1048577,
    // one more than 2^20, and must be refused without sending any body.
    const struct {
        const char* name;
        std::string head;
        std::string sent;
        bool expect_answer;
        std::string status_line;
    } cases[] = {
        {"client leaves half-way", "PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", body, false,
         ""},
        {"chunked body past the limit", "PUT /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
         "200000\r\n" + std::string((1 << 20) + 4096, 'y'), true, "HTTP/1.1 413"},
        {"declared over the limit", "PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n", "", true,
         "HTTP/1.1 413"},
    };
    for (const auto& c : cases) {
        // Closed at the end of each round, which is how the first case breaks off its upload.
        RawClient client(q_.blossom_port);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(c.head));
        // The result is ignored because the server may refuse and close the connection while the
        // body is still being written.
        if (!c.sent.empty()) (void)client.send(c.sent);
        if (c.expect_answer) {
            auto answer = client.read_response(5s);
            EXPECT_TRUE(answer.starts_with(c.status_line)) << c.name << ": " << answer.substr(0, 200);
        }
    }
    // Give the server time to see the dropped connections.
    for (int i = 0; i < 100 && !spools().empty(); ++i) std::this_thread::sleep_for(20ms);
    // The wait above ends as soon as the directory is empty, or after 100 polls of 20 ms, about
    // two seconds. A file still there is counted as left behind.
    EXPECT_TRUE(spools().empty()) << "no spool file is left";
    // fs::is_empty throws when the path does not exist, so this also relies on the server having
    // created its blob directory.
    EXPECT_TRUE(fs::is_empty(q_.dir() / "data/blobs")) << "nothing is stored";
    EXPECT_NE(http_get(q_.blossom_port, "/health").find("200 OK"), std::string::npos) << "the server goes on";
}

}  // namespace
