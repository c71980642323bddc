// Two users of the running binary uploading the same bytes, with a restart between the uploads:
// each owns a copy of their own, and one's delete or private setting never touches the other's.
#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "json/json.h"
#include "process_session.h"
#include "quenlow_process.h"
#include "raw_client.h"

namespace {

using namespace apptest;
using namespace std::chrono_literals;

// Each owner is 64 repeats of one hex digit. The letters differ, so add_session ties the two
// tokens below to two distinct users.
const std::string kAlice(64, 'a'), kBob(64, 'b');
constexpr const char* kAliceToken = "alice-session-token";
constexpr const char* kBobToken = "bob-session-token";

struct Answer {
    int status = 0;
    json::Value body;
};

class TwoUsers : public ::testing::Test {
protected:
    void start() {
        q_.start(q_.config("gateway-only", true, false, false));
        ASSERT_TRUE(q_.wait_for_port(q_.gateway_port)) << q_.log();
    }

    // Each call opens its own connection and asks for it to be closed. The headers argument is
    // pasted in as it stands, so every line in it must end with CRLF. An empty token leaves the
    // Authorization line out, which makes the request anonymous.
    Answer call(const std::string& method, const std::string& path, const std::string& token,
                const std::string& headers = "", const std::string& body = "") {
        RawClient c(q_.gateway_port);
        std::string req = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
        if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
        req += headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        c.send(req);
        const std::string r = c.read_response(10s);
        Answer a;
        // "HTTP/1.1 " takes nine characters, so the three digits of the status start at offset 9.
        // A reply of 12 bytes or fewer leaves the status at 0.
        if (r.size() > 12) a.status = std::atoi(r.substr(9, 3).c_str());
        const auto at = r.find("\r\n\r\n");
        // A body that is not JSON leaves a.body default-constructed, and the caller still has the
        // status to check.
        if (at != std::string::npos)
            if (auto v = json::parse(r.substr(at + 4)); v.ok()) a.body = *v;
        return a;
    }

    Answer upload(const std::string& token, const std::string& name, const std::string& data) {
        const std::string boundary = "ownershipboundary";
        // The boundary must not occur in the data. The test sends only repeated letters followed
        // by "end", so it cannot.
        const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                                 name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" +
                                 boundary + "--\r\n";
        return call("POST", "/api/upload", token, "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n",
                    body);
    }

    std::vector<std::string> names(const std::string& token) {
        auto a = call("GET", "/api/users/me/files", token);
        std::vector<std::string> out;
        if (a.status == 200)
            for (const auto& f : a.body["files"]) out.push_back(f["name"].get<std::string>());
        return out;
    }

    Quenlow q_;
};

TEST_F(TwoUsers, EachUploaderOfTheSameBytesOwnsTheirCopyAcrossARestart) {
    start();
    ASSERT_TRUE(add_session(q_, kAliceToken, kAlice));
    ASSERT_TRUE(add_session(q_, kBobToken, kBob));
    // The sizes are 303 and 20003 bytes. With the generated configuration's blob_threshold of 1024
    // and chunk_size of 4096, the first lies below the threshold, and the second makes four full
    // chunks and one of 3619 bytes.
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "blob");
        const std::string data = std::string(chunked ? 20000 : 300, chunked ? 'c' : 'b') + "end";
        const std::string hash = crypto::sha256_hex(data);
        auto first = upload(kAliceToken, "alice.bin", data);
        ASSERT_EQ(first.status, 200);
        ASSERT_EQ(first.body["file_hash"], hash);

        // The sessions are added once, before the loop, so Bob's upload after this restart also
        // needs his session to have been kept on disk.
        ASSERT_EQ(q_.stop(), 0);
        start();

        auto second = upload(kBobToken, "bob.bin", data);
        ASSERT_EQ(second.status, 200);
        EXPECT_EQ(second.body["file_hash"], hash);
        EXPECT_EQ(second.body.value("torrent_hash", ""), first.body.value("torrent_hash", ""))
            << "one torrent for the bytes";
        EXPECT_EQ(names(kBobToken), std::vector<std::string>{"bob.bin"});
        EXPECT_EQ(names(kAliceToken), std::vector<std::string>{"alice.bin"});

        // Bob's private setting is his alone; Alice's public copy keeps the bytes public.
        ASSERT_EQ(
            call("PUT", "/api/users/me/files/" + hash + "/access", kBobToken, "", "{\"access_level\":\"private\"}")
                .status,
            200);
        EXPECT_EQ(call("GET", "/api/info/" + hash, "").status, 200);
        // The name in the answer depends on who asks: Bob gets the one he uploaded under, although
        // Alice's upload came first.
        EXPECT_EQ(call("GET", "/api/info/" + hash, kBobToken).body["name"], "bob.bin");

        ASSERT_EQ(call("DELETE", "/api/users/me/files/" + hash, kAliceToken).status, 200);
        EXPECT_TRUE(names(kAliceToken).empty());
        EXPECT_EQ(call("GET", "/api/download/" + hash, "").status, 403) << "only Bob's private copy is left";
        auto mine = call("GET", "/api/info/" + hash, kBobToken);
        EXPECT_EQ(mine.status, 200) << "Bob's links still work";
        // call() keeps only a JSON body, so the raw bytes of the download are fetched by hand.
        RawClient c(q_.gateway_port);
        c.send("GET /api/download/" + hash + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
               std::string(kBobToken) + "\r\nConnection: close\r\n\r\n");
        const std::string got = c.read_response(10s);
        EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200");
        // The body is the tail of the response, so its last data.size() bytes are compared without
        // parsing the headers.
        EXPECT_EQ(got.substr(got.size() - data.size()), data);

        // Both users own nothing after this, which the next round relies on when it expects lists
        // of exactly one name.
        ASSERT_EQ(call("DELETE", "/api/users/me/files/" + hash, kBobToken).status, 200);
        EXPECT_NE(call("GET", "/api/info/" + hash, kBobToken).status, 200) << "gone with its last owner";
    }
}

}  // namespace
