/*
 * Pins down how the address of a client is derived from the peer address and the forwarding
 * headers, and how the list of proxy ranges behind that decision is parsed and matched. The first
 * test parses a list for each row and passes it to client_ip with a built request. The others work
 * on the list alone, with addresses inside and outside its ranges and with entries it has to
 * refuse.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/client_ip.h"
#include "middleware_support.h"

namespace {

using H = std::vector<std::pair<std::string, std::string>>;

TEST(ClientIP, ForwardingHeadersOnlyFromTrustedProxies) {
    struct Case {
        std::string remote;
        H headers;
        std::string want;
        // Rows that leave this out use the default list. A row ending in {} passes an empty list,
        // so even loopback is not believed and its header is ignored.
        std::vector<std::string> trusted = http::kDefaultTrustedProxies;
    };
    const std::vector<Case> cases = {
        {"203.0.113.7:5555", {}, "203.0.113.7"},
        {"203.0.113.7:5555", {{"X-Forwarded-For", "1.2.3.4"}}, "203.0.113.7"},
        {"203.0.113.7:5555", {{"X-Real-IP", "1.2.3.4"}}, "203.0.113.7"},
        {"[2001:DB8::5]:1", {{"X-Forwarded-For", "1.2.3.4"}}, "2001:db8::5"},
        {"127.0.0.1:80", {}, "127.0.0.1"},
        {"127.0.0.1:80", {{"X-Forwarded-For", " 1.2.3.4 "}}, "1.2.3.4"},
        // Walking from the right: what the client wrote to the left is not believed.
        {"127.0.0.1:80", {{"X-Forwarded-For", "6.6.6.6, 1.2.3.4"}}, "1.2.3.4"},
        {"127.0.0.1:80", {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "1.2.3.4"}}, "1.2.3.4"},
        {"127.0.0.1:80", {{"X-Forwarded-For", ", 1.2.3.4"}}, "1.2.3.4"},
        {"127.0.0.1:80", {{"X-Forwarded-For", "1.2.3.4, 10.0.0.5"}}, "1.2.3.4", {"127.0.0.0/8", "10.0.0.0/8"}},
        {"127.0.0.1:80", {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}}, "10.0.0.1", {"127.0.0.0/8", "10.0.0.0/8"}},
        {"127.0.0.1:80", {{"X-Forwarded-For", "1.2.3.4:999"}}, "1.2.3.4"},
        {"127.0.0.1:80", {{"X-Forwarded-For", "[2001:db8::1]:80"}}, "2001:db8::1"},
        {"127.0.0.1:80", {{"X-Forwarded-For", "garbage"}, {"X-Real-IP", "5.6.7.8"}}, "5.6.7.8"},
        {"127.0.0.1:80", {{"X-Forwarded-For", "garbage"}}, "127.0.0.1"},
        {"127.0.0.1:80", {{"X-Forwarded-For", "1.2.3.4"}, {"X-Real-IP", "5.6.7.8"}}, "1.2.3.4"},
        {"127.0.0.1:80", {{"X-Real-IP", " 5.6.7.8 "}}, "5.6.7.8"},
        {"127.0.0.1:80", {{"X-Real-IP", "not-an-ip"}}, "127.0.0.1"},
        {"[::1]:443", {{"X-Forwarded-For", "2001:DB8::1"}}, "2001:db8::1"},
        {"[::ffff:127.0.0.1]:80", {{"X-Forwarded-For", "1.2.3.4"}}, "1.2.3.4"},
        {"[::ffff:203.0.113.7]:80", {}, "203.0.113.7"},
        {"127.0.0.1:80", {{"X-Forwarded-For", "1.2.3.4"}}, "127.0.0.1", {}},
        {"", {{"X-Forwarded-For", "1.2.3.4"}}, ""},
        {"unix-socket", {{"X-Forwarded-For", "1.2.3.4"}}, "unix-socket"},
    };
    for (const auto& c : cases) {
        auto trusted = http::TrustedProxies::parse(c.trusted);
        ASSERT_TRUE(trusted.ok());
        http::Request req = mwtest::make_request({.headers = c.headers, .remote = c.remote});
        EXPECT_EQ(http::client_ip(req, *trusted), c.want)
            << c.remote << " " << (c.headers.empty() ? "" : c.headers[0].second);
    }
}

TEST(TrustedProxies, RangesMatchByPrefix) {
    auto t = http::TrustedProxies::parse({"10.0.0.0/8", "192.168.1.1", "172.16.5.9/12", "fd00::/8", "2001:db8::/127"});
    ASSERT_TRUE(t.ok()) << t.error().message();
    struct Case {
        std::string ip;
        bool in;
    };
    const std::vector<Case> cases = {
        {"10.0.0.0", true},    {"10.255.255.255", true}, {"11.0.0.1", false},
        {"192.168.1.1", true}, {"192.168.1.2", false},   {"172.31.0.1", true},
        {"172.32.0.1", false}, {"fd12::1", true},        {"fe80::1", false},
        {"2001:db8::1", true}, {"2001:db8::2", false},   {"::ffff:10.1.2.3", true},
        {"127.0.0.1", false},  {"junk", false},          {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(t->contains(c.ip), c.in) << c.ip;

    // A zero-length IPv4 prefix takes in all of IPv4 but no IPv6 address; the two families are
    // matched apart.
    auto all = http::TrustedProxies::parse({"0.0.0.0/0"});
    ASSERT_TRUE(all.ok());
    EXPECT_TRUE(all->contains("8.8.8.8"));
    EXPECT_FALSE(all->contains("2001:db8::1"));

    auto def = http::TrustedProxies::defaults();
    EXPECT_TRUE(def.contains("127.1.2.3"));
    EXPECT_TRUE(def.contains("::1"));
    EXPECT_FALSE(def.contains("::2"));
}

TEST(TrustedProxies, BadRangesAreRefused) {
    // Covers prefixes longer than the address (33 of 32 bits, 129 of 128), prefixes that are
    // missing, negative or followed by other characters, and addresses that do not parse.
    for (std::string bad :
         {"10.0.0.0/33", "::1/129", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8x", "nonsense", "", "300.1.1.1/8"}) {
        // The bad entry follows a good one: a single bad range fails the whole list instead of
        // being skipped, and the message quotes it as written.
        auto t = http::TrustedProxies::parse({"127.0.0.0/8", bad});
        ASSERT_FALSE(t.ok()) << bad;
        EXPECT_EQ(t.error().message(), "invalid trusted proxy range: " + bad);
    }
}

}  // namespace
