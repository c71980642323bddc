/*
 * Pins down how parse_host_authority, parse_origin and parse_scheme turn text into one lower-case
 * spelling or refuse it with an empty optional. The tests hand plain strings straight to the
 * parsers and compare results, without a server or shared state. Refusal is as much a part of the
 * contract as the accepted spelling, so the tables list more bad inputs than good ones.
 */
#include <gtest/gtest.h>

#include "http/host.h"

namespace {

TEST(HostAuthority, AcceptsNamesAndAddressesWithAnOptionalPort) {
    const std::string label63(63, 'a');
    // Four labels of 62 characters and three dots make 4 * 62 + 3 = 251. Appending ".cc" below
    // gives 254, one over the 253 characters a DNS name may have in text form, while each label
    // stays within 63.
    std::string long_name;  // 251 characters: four labels
    for (int i = 0; i < 4; ++i) long_name += (i ? "." : "") + std::string(62, 'b');
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // An accepted name keeps its port and its trailing dot; only letter case changes. IPv6 needs
    // brackets, since its colons could not be told from the port's. The string with an embedded
    // NUL is built with an explicit length, because a plain literal would end at the NUL and test
    // only "exa".
    const Case cases[] = {
        {"localhost", "localhost"},
        {"Files.Example.ORG:8080", "files.example.org:8080"},
        {"example.org.", "example.org."},
        {"a-b.example", "a-b.example"},
        {"192.0.2.1:65535", "192.0.2.1:65535"},
        {"[2001:DB8::1]", "[2001:db8::1]"},
        {"[::1]:9876", "[::1]:9876"},
        {label63 + ".example", label63 + ".example"},
        {long_name, long_name},
        {"", std::nullopt},
        {"evil host", std::nullopt},
        {" example.org", std::nullopt},
        {"example.org/path", std::nullopt},
        {"example.org\\x", std::nullopt},
        {"user@example.org", std::nullopt},
        {"user:pw@example.org", std::nullopt},
        {"ex%41mple.org", std::nullopt},
        {"example..org", std::nullopt},
        {".example.org", std::nullopt},
        {"-a.example", std::nullopt},
        {"a-.example", std::nullopt},
        {label63 + "a.example", std::nullopt},
        {long_name + ".cc", std::nullopt},
        {std::string(300, 'a'), std::nullopt},
        {"example.org:", std::nullopt},
        {"example.org:0", std::nullopt},
        {"example.org:65536", std::nullopt},
        {"example.org:80:80", std::nullopt},
        {"example.org:+80", std::nullopt},
        {"2001:db8::1", std::nullopt},
        {"[2001:db8::1", std::nullopt},
        {"[not-v6]", std::nullopt},
        {"[::1]x", std::nullopt},
        {"exa\r\nmple.org", std::nullopt},
        {std::string("exa\0mple.org", 12), std::nullopt},
        {std::string("[::1\0\0]:80", 11), std::nullopt},
        {"[fe80::1%eth0]", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(http::parse_host_authority(c.in), c.out) << "input: " << c.in;
}

TEST(HostAuthority, OriginsCompareInOneSpelling) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // A port is dropped only when it is the default of its own scheme: 443 goes from https, but
    // https with 80 keeps it. Path, query and fragment are cut off.
    const Case cases[] = {
        {"http://127.0.0.1:9876", "http://127.0.0.1:9876"},
        {"HTTPS://Files.Example.org", "https://files.example.org"},
        {"https://files.example.org:443", "https://files.example.org"},
        {"http://files.example.org:80/admin?x#y", "http://files.example.org"},
        {"https://files.example.org:80", "https://files.example.org:80"},
        {"http://[::1]:80", "http://[::1]"},
        {"http://[::1]:9876/", "http://[::1]:9876"},
        {"http://127.0.0.1:9876/api/x", "http://127.0.0.1:9876"},
        {"null", std::nullopt},
        {"", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"javascript://x", std::nullopt},
        {"//files.example.org", std::nullopt},
        {"http://user@files.example.org", std::nullopt},
        {"http://", std::nullopt},
        {"http ://x", std::nullopt},
        {"http://exa mple.org", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(http::parse_origin(c.in), c.out) << "input: " << c.in;
}

TEST(HostAuthority, SchemesAreHttpOrHttps) {
    EXPECT_EQ(http::parse_scheme(" HTTPS "), "https");
    EXPECT_EQ(http::parse_scheme("http"), "http");
    // Blanks around a scheme are trimmed, but one inside it, or a trailing colon, makes it
    // invalid.
    for (const char* bad : {"", "ftp", "javascript", "https:", "http s"})
        EXPECT_EQ(http::parse_scheme(bad), std::nullopt) << bad;
}

}  // namespace
