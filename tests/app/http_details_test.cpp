// The HTTP details of a running gateway on both ports, as browsers and scripts see them: HEAD
// wherever GET answers, no wildcard origin with credentials, no empty Server field, pages and
// static files revalidated by ETag and the versioned vendor links kept for good.
#include <gtest/gtest.h>

#include <regex>

#include "quenlow_process.h"
#include "raw_client.h"

namespace {

using namespace apptest;
using namespace std::chrono_literals;

struct Answer {
    int status = 0;
    std::string head;  // status line and fields, lower-cased names
    std::string body;
    std::string field(const std::string& name) const {
        const std::string key = "\r\n" + name + ":";
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto at = lower.find(key);
        if (at == std::string::npos) return "";
        at += key.size();
        while (at < head.size() && head[at] == ' ') ++at;
        return head.substr(at, head.find("\r\n", at) - at);
    }
    bool has(const std::string& name) const {
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower.find("\r\n" + name + ":") != std::string::npos;
    }
};

Answer ask(uint16_t port, const std::string& method, const std::string& target, const std::string& extra = "") {
    RawClient c(port);
    c.send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUser-Agent: Mozilla/5.0\r\nConnection: close\r\n" + extra + "\r\n");
    const std::string raw = c.read_until_closed(5s);
    Answer a;
    const auto end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || end == std::string::npos) return a;
    a.status = std::atoi(raw.substr(9, 3).c_str());
    a.head = raw.substr(0, end);
    a.body = raw.substr(end + 4);
    return a;
}

class HTTPDetails : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        q_ = new Quenlow();
        q_->start(q_->config("unified", true, true, false));
        // A loaded machine may take a while to bring both listeners up.
        q_->wait_for_log("Gateway listening on", 30s);
        q_->wait_for_log("Blossom listening on", 30s);
    }
    static void TearDownTestSuite() {
        delete q_;
        q_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(tcp_listening(q_->gateway_port) && tcp_listening(q_->blossom_port)) << q_->log();
    }
    static inline Quenlow* q_ = nullptr;
};

TEST_F(HTTPDetails, HeadAnswersWhereverGetDoesWithTheSameFieldsAndNoBody) {
    struct Case {
        bool blossom;
        std::string target;
        bool fixed = false;  // the body does not change between two requests
    };
    const Case cases[] = {
        {false, "/api/health"},
        {false, "/api/stats"},
        {false, "/api/branding", true},
        {false, "/api/files", true},
        {false, "/api/p2p/stats"},
        {false, "/", true},
        {false, "/static/style.css", true},
        {true, "/health"},
        {true, "/info", true},
        {true, "/", true},
    };
    for (const auto& c : cases) {
        const uint16_t port = c.blossom ? q_->blossom_port : q_->gateway_port;
        SCOPED_TRACE((c.blossom ? "blossom " : "gateway ") + c.target);
        const Answer get = ask(port, "GET", c.target);
        const Answer head = ask(port, "HEAD", c.target);
        ASSERT_EQ(get.status, 200) << get.head;
        EXPECT_EQ(head.status, 200) << head.head;
        EXPECT_TRUE(head.body.empty());
        EXPECT_EQ(head.field("content-type"), get.field("content-type"));
        if (c.fixed) {
            EXPECT_EQ(head.field("content-length"), get.field("content-length"));
        }
    }
}

TEST_F(HTTPDetails, NoWildcardWithCredentialsAndNoEmptyServerField) {
    struct Case {
        bool blossom;
        std::string method, target;
        std::string origin;  // expected Access-Control-Allow-Origin
    };
    const Case cases[] = {
        {false, "GET", "/api/health", "*"},
        {false, "GET", "/api/files", "*"},
        {false, "OPTIONS", "/api/stream/" + std::string(64, 'a'), "*"},
        {false, "GET", "/api/users/me/stats", ""},
        {false, "OPTIONS", "/api/users/me/files", ""},
        {false, "OPTIONS", "/api/upload", ""},
        {false, "GET", "/api/auth/challenge", ""},
        {true, "GET", "/health", "*"},
        {true, "OPTIONS", "/upload", "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const Answer a = ask(c.blossom ? q_->blossom_port : q_->gateway_port, c.method, c.target,
                             "Origin: http://elsewhere.test\r\n");
        ASSERT_NE(a.status, 0);
        EXPECT_EQ(a.field("access-control-allow-origin"), c.origin);
        EXPECT_FALSE(a.has("access-control-allow-credentials"));
        EXPECT_FALSE(a.has("server"));
    }
}

TEST_F(HTTPDetails, PagesAndStaticFilesRevalidateAndVersionedVendorFilesAreKept) {
    const Answer page = ask(q_->gateway_port, "GET", "/player.html");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.field("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.field("cache-control"), "no-cache");
    EXPECT_NE(page.field("content-security-policy").find("script-src 'self';"), std::string::npos);
    EXPECT_EQ(page.field("content-security-policy").find("unsafe-inline'; style"), std::string::npos);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page.body, m, std::regex(R"re(src="(/static/hls\.min\.js\?v=[0-9a-f]{16})")re")))
        << "the player names hls.js without its version";
    const std::string versioned = m[1].str();

    struct Case {
        std::string target;
        std::string cache_control;
    };
    const Case cases[] = {
        {"/", "no-cache"},
        {"/admin", "no-cache"},
        {"/static/style.css", "no-cache"},
        {"/static/hls.min.js", "no-cache"},
        {versioned, "public, max-age=31536000, immutable"},
        {"/static/hls.min.js?v=0000000000000000", "no-cache"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const Answer a = ask(q_->gateway_port, "GET", c.target);
        ASSERT_EQ(a.status, 200);
        EXPECT_EQ(a.field("cache-control"), c.cache_control);
        const std::string etag = a.field("etag");
        ASSERT_TRUE(std::regex_match(etag, std::regex("\"[0-9a-f]{16}\""))) << etag;
        const Answer again = ask(q_->gateway_port, "GET", c.target, "If-None-Match: W/" + etag + "\r\n");
        EXPECT_EQ(again.status, 304);
        EXPECT_TRUE(again.body.empty());
        EXPECT_EQ(again.field("etag"), etag);
        EXPECT_EQ(ask(q_->gateway_port, "GET", c.target, "If-None-Match: \"other\"\r\n").status, 200);
    }
}

}  // namespace
