// The command-line client driven as a user would, against the built gateway binary.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "cli/progress.h"
#include "crypto/hash.h"
#include "crypto/secp256k1.h"
#include "fs_fixtures.h"
#include "quenlow_process.h"

namespace {

using namespace apptest;

// Status starts at -1 until a run fills it in. The two output streams are kept apart because the
// tests check which one a message goes to.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Each test gets its own gateway process and folder, so sessions, uploads and counters from one
// test cannot show up in another.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        q_.start(q_.config("gateway-only", true, false, false));
        // The port must accept connections before the first command runs, or a login could fail
        // with a refused connection. The gateway's log is printed when it does not come up.
        ASSERT_TRUE(q_.wait_for_port(q_.gateway_port)) << q_.log();
        key_file_ = (q_.dir() / "me.key").string();
        // The unnamed stream closes at the end of the statement, so the key is on disk before any
        // command reads it. The key is hex followed by a newline, which login has to accept.
        std::ofstream(key_file_) << crypto::to_hex(crypto::generate_secret_key()) << "\n";
        server_ = "http://127.0.0.1:" + std::to_string(q_.gateway_port);
    }

    // The binary with args, its config directory under the test's own folder.
    Outcome run(const std::string& args, const std::string& config_home = "cfg") {
        // run_command hands back one stream and the status, so stderr goes through a file. Each
        // run overwrites it, which is why it is read before returning.
        const std::string err = (q_.dir() / "cli.err").string();
        // The pieces are joined into one shell command line, so a path with a space in args needs
        // its own quotes from the caller.
        auto [out, status] = run_command("XDG_CONFIG_HOME=" + (q_.dir() / config_home).string() + " " + QUENLOW_BINARY +
                                         " " + args + " 2>" + err);
        std::ifstream f(err);
        return {status, out, std::string(std::istreambuf_iterator<char>(f), {})};
    }
    // Returns the full path, so a call can sit inside the arguments of a command. The data is
    // written and closed before the return.
    std::string file(const std::string& name, const std::string& data) {
        const std::string path = (q_.dir() / name).string();
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }
    // Gives the rest of the line after the first occurrence of label, without leading spaces, or
    // an empty string when the label is missing. From "magnet:  magnet:?dn=x" with label "magnet:"
    // it returns "magnet:?dn=x".
    static std::string line_value(const std::string& out, const std::string& label) {
        auto at = out.find(label);
        if (at == std::string::npos) return "";
        at += label.size();
        while (at < out.size() && out[at] == ' ') ++at;
        // On a last line without a newline, find gives npos. The count is then still larger than
        // what is left, and substr stops at the end of the text.
        return out.substr(at, out.find('\n', at) - at);
    }

    Quenlow q_;
    std::string key_file_, server_;
};

TEST_F(CliTest, LoginUploadListRemove) {
    auto login = run("login --server " + server_ + " --key-file " + key_file_);
    ASSERT_EQ(login.status, 0) << login.err;
    struct stat st {};
    ASSERT_EQ(::stat((q_.dir() / "cfg/quenlow/session.json").c_str(), &st), 0);
    // The mask drops the file type bits that stat also reports. The session file holds the login
    // token, so only its owner may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((q_.dir() / "cfg/quenlow").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The second file name holds a space, so it is put in single quotes for the shell. Both files
    // go up in one command.
    const std::string big(300000, 'B'), small = "a few bytes\n";
    auto up = run("upload " + file("big.bin", big) + " '" + file("my notes.txt", small) + "'");
    ASSERT_EQ(up.status, 0) << up.err;
    // The hashes are computed here from the contents, so the links below are checked against a
    // value the client did not supply.
    const std::string big_hash = crypto::sha256_hex(big), small_hash = crypto::sha256_hex(small);
    EXPECT_NE(up.out.find("download: " + server_ + "/api/download/" + big_hash), std::string::npos) << up.out;
    EXPECT_NE(up.out.find("torrent:  " + server_ + "/api/torrent/" + big_hash), std::string::npos) << up.out;
    EXPECT_TRUE(line_value(up.out, "magnet:").starts_with("magnet:?dn=big.bin")) << up.out;
    EXPECT_NE(up.out.find("download: " + server_ + "/api/download/" + small_hash), std::string::npos) << up.out;
    // Progress is expected on stderr, which leaves stdout to the links.
    EXPECT_NE(up.err.find("100%"), std::string::npos) << up.err;
    auto got = http_get(q_.gateway_port, "/api/download/" + big_hash);
    // http_get returns the response with its headers, so the match starts at the blank line that
    // ends them. Everything after it must be the file, byte for byte.
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + big)) << got.substr(0, 300);

    auto priv = run("upload --private " + file("secret.txt", "only mine\n"));
    ASSERT_EQ(priv.status, 0) << priv.err;
    const std::string priv_hash = crypto::sha256_hex("only mine\n");
    // This request carries no session, so the private file is refused even though the hash is
    // right.
    EXPECT_NE(http_get(q_.gateway_port, "/api/download/" + priv_hash).find(" 403 "), std::string::npos);

    // get fetches with the session (private files too) and resumes a partial file by range.
    const std::string saved = (q_.dir() / "fetched.txt").string();
    auto fetched = run("get " + priv_hash + " -o " + saved);
    ASSERT_EQ(fetched.status, 0) << fetched.err;
    EXPECT_EQ(testsupport::read_file(saved), "only mine\n");
    const std::string partial = (q_.dir() / "partial.bin").string();
    // The first 120000 of 300000 bytes are in place, so a resumed download has 180000 left to
    // fetch.
    std::ofstream(partial, std::ios::binary) << big.substr(0, 120000);
    auto resumed = run("get " + big_hash + " -o " + partial);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_NE(resumed.err.find("Resuming"), std::string::npos) << resumed.err;
    // Hashing the whole file shows that the old and the new part join without a gap or an overlap.
    EXPECT_EQ(crypto::sha256_hex(testsupport::read_file(partial)), big_hash);
    std::ofstream(partial, std::ios::binary) << std::string(1000, 'x');  // not a prefix of the file
    // The 1000 wrong bytes are shorter than the file, so they look like a partial download. The
    // mismatch has to be reported, with status 1.
    auto damaged = run("get " + big_hash + " -o " + partial);
    EXPECT_EQ(damaged.status, 1);
    EXPECT_NE(damaged.err.find("does not match"), std::string::npos) << damaged.err;

    auto ls = run("ls");
    ASSERT_EQ(ls.status, 0) << ls.err;
    for (const auto& h : {big_hash, small_hash, priv_hash}) EXPECT_NE(ls.out.find(h), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find("my notes.txt"), std::string::npos) << ls.out;
    // The window of 100 characters covers the 64 of the hash and 36 after it, so the access level
    // must stand close behind its own hash.
    auto priv_line = ls.out.substr(ls.out.find(priv_hash), 100);
    EXPECT_NE(priv_line.find("private"), std::string::npos) << priv_line;

    // The gateway counted what the client did.
    auto m = http_get(q_.gateway_port, "/metrics");
    // Three files were uploaded by two commands, so uploads are counted by file. The newline after
    // the 3 keeps 30 or 31 from matching.
    EXPECT_NE(m.find("quenlow_uploads_total 3\n"), std::string::npos) << m;
    EXPECT_NE(m.find("quenlow_http_requests_total{route=\"/api/upload\",status=\"200\"} 3\n"), std::string::npos) << m;

    auto rm = run("rm " + small_hash);
    ASSERT_EQ(rm.status, 0) << rm.err;
    ls = run("ls");
    EXPECT_EQ(ls.out.find(small_hash), std::string::npos) << ls.out;
    // The file is already gone, so a second removal is an error that shows the server's 404, not a
    // silent success.
    auto again = run("rm " + small_hash);
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("404"), std::string::npos) << again.err;
}

// Status 1 stands for a command that was understood but failed, and status 2 for a command line
// that was wrong. Only the -h flag ends with 0; the word help prints its text with status 2.
TEST_F(CliTest, BadInputIsOneClearLineAndStatusOne) {
    const std::string bad_key = file("bad.key", "nsec1notreallyakey\n");
    // The key has 63 hex digits, one short of the 64 that a 32-byte key needs.
    const std::string npub_key = file("npub.key", std::string(63, '0') + "\n");
    // Nothing listens on a port that was just found free, so the connection is refused at once.
    const std::string down = "http://127.0.0.1:" + std::to_string(free_port(SOCK_STREAM));
    // This session lets the cases under "logged" get past the login check and fail for their own
    // reason. No login is made under "nobody", which therefore has no session.
    ASSERT_EQ(run("login --server " + server_ + " --key-file " + key_file_, "logged").status, 0);
    // A session the server does not know.
    std::filesystem::create_directories(q_.dir() / "stale/quenlow");
    std::ofstream(q_.dir() / "stale/quenlow/session.json")
        << "{\"server\":\"" << server_ << "\",\"token\":\"" << std::string(64, 'e') << "\"}";
    // config_home picks the session a case runs with, and message is a part of stderr, not the
    // whole text.
    struct Case {
        const char* name;
        std::string args, config_home;
        int status;
        std::string message;
    };
    // The unknown file's message ends in "40" so that any status from 400 to 409 fits.
    const Case cases[] = {
        {"wrong key", "login --server " + server_ + " --key-file " + bad_key, "cfg", 1,
         "key file " + bad_key + ": invalid nsec"},
        {"short key", "login --server " + server_ + " --key-file " + npub_key, "cfg", 1, "not a secret key"},
        {"no key file", "login --server " + server_ + " --key-file /nonexistent/k", "cfg", 1,
         "cannot read key file /nonexistent/k"},
        {"server down", "login --server " + down + " --key-file " + key_file_, "cfg", 1,
         "cannot reach the server at " + down + ": Connection refused"},
        {"not a URL", "login --server ftp://x --key-file " + key_file_, "cfg", 1, "the scheme must be http or https"},
        {"not logged in", "ls", "nobody", 1, "not logged in (run: quenlow login"},
        {"stale session", "ls", "stale", 1, "the session has ended"},
        {"missing file", "upload /nonexistent/f", "logged", 1, "cannot read /nonexistent/f"},
        {"bad hash", "rm xyz", "logged", 2, "not a file hash"},
        {"login without key", "login --server " + server_, "cfg", 2, "login needs --server URL and --key-file FILE"},
        {"unknown flag", "upload --public x", "logged", 2, "unknown argument to upload: --public"},
        {"help word", "help", "cfg", 2, "Client commands"},
        {"unknown word", "serve", "cfg", 2, "unknown command: serve"},
        {"get without hash", "get", "logged", 2, "get needs a HASH"},
        {"get unknown file", "get " + std::string(64, 'a'), "logged", 1, "the server answered 40"},
        {"help flag", "-h", "cfg", 0, "quenlow upload [--private] FILE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(c.args, c.config_home);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Even the help text goes to stderr, so a script reading stdout gets nothing from any of
        // these cases.
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // A key file others can read is used, with a warning.
    ::chmod(key_file_.c_str(), 0644);
    auto loose = run("login --server " + server_ + " --key-file " + key_file_, "loose");
    EXPECT_EQ(loose.status, 0) << loose.err;
    EXPECT_NE(loose.err.find("can be read by other users"), std::string::npos) << loose.err;
    ::chmod(key_file_.c_str(), 0600);
    auto tight = run("login --server " + server_ + " --key-file " + key_file_, "tight");
    EXPECT_EQ(tight.err.find("can be read by other users"), std::string::npos) << tight.err;

    // The server going away after login.
    EXPECT_EQ(q_.stop(), 0);
    // The saved session is still on disk, so ls gets as far as the network and fails there, not
    // with "not logged in".
    auto r = run("ls", "logged");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot reach the server at " + server_), std::string::npos) << r.err;
}

// At 1 of 4 MiB after 2 seconds the rate is 512 KiB/s, and the other 3 MiB take 6 seconds. A
// quarter of 10 cells is 2.5, drawn as 2.
TEST(CliProgress, LineShowsBytesRateAndTimeLeft) {
    // With no bytes moved there is no rate to work from, so rate and time left are shown as
    // dashes.
    EXPECT_EQ(cli::format_progress(0, 4 << 20, 0.1, 10), "[----------]   0%  0 B / 4.0 MiB  --  -- left");
    EXPECT_EQ(cli::format_progress(1 << 20, 4 << 20, 2.0, 10),
              "[##--------]  25%  1.0 MiB / 4.0 MiB  512.0 KiB/s  0:06 left");
    EXPECT_EQ(cli::format_progress(4 << 20, 4 << 20, 4.0, 10),
              "[##########] 100%  4.0 MiB / 4.0 MiB  1.0 MiB/s  0:00 left");
    // A total of 0 counts as finished, which leaves no division by zero, and the 9 bytes done are
    // shown as 0 to stay within the total.
    EXPECT_EQ(cli::format_progress(9, 0, 1.0, 4), "[####] 100%  0 B / 0 B  --  -- left");
}

}  // namespace
