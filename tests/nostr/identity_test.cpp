/*
 * Covers how a secret key is read from text and how the gateway key file is created, reloaded and
 * refused. The accepted spellings of a key must all come out as the same lowercase hex. The file
 * test calls load_or_create_key twice on one path, so the first call takes the creating branch and
 * the second the loading one.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "crypto/hash.h"
#include "crypto/secp256k1.h"
#include "fs_fixtures.h"
#include "nostr/bech32.h"
#include "nostr/identity.h"

namespace {

using testsupport::TempDir;

TEST(SecretKey, HexOrNsecWithSurroundingBlanks) {
    const std::string hex = crypto::to_hex(crypto::generate_secret_key());
    std::string raw;
    ASSERT_TRUE(crypto::from_hex(hex, raw));
    const std::string nsec = nostr::bech32_encode("nsec", raw);
    std::string upper = hex;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string in;
        std::string want;  // "" for a refusal
    };
    // Length is tried one digit either side of 64. The npub case has a valid checksum but the
    // wrong prefix, and the last case swaps the final character for one sure to differ: q becomes
    // p, anything else becomes q.
    const Case cases[] = {
        {hex, hex},
        {"  " + hex + "\n", hex},
        {upper, hex},
        {nsec + "\n", hex},
        {"", ""},
        {hex.substr(1), ""},
        {hex + "0", ""},
        {std::string(64, 'g'), ""},
        {std::string(64, '0'), ""},  // zero is no secp256k1 key
        {std::string(64, 'f'), ""},  // above the group order
        {nostr::bech32_encode("npub", raw), ""},
        {nsec.substr(0, nsec.size() - 1) + (nsec.back() == 'q' ? "p" : "q"), ""},  // checksum
    };
    for (const auto& c : cases) {
        auto key = nostr::parse_secret_key(c.in);
        if (c.want.empty()) {
            ASSERT_FALSE(key) << c.in;
            // A refusal never repeats what it was given: the text may be a real key.
            if (c.in.size() > 8) {
                // Shorter inputs are left out because a few characters could turn up in a message
                // by chance, and an empty string is found in any text.
                EXPECT_EQ(key.error().message().find(c.in.substr(0, 8)), std::string::npos);
            }
        } else {
            ASSERT_TRUE(key) << c.in << ": " << key.error().message();
            EXPECT_EQ(*key, c.want);
        }
    }
}

TEST(GatewayKey, MadeOnceReadableByTheOwnerAloneAndKept) {
    TempDir dir;
    const std::string path = dir.sub("data/gateway_nostr.key");
    auto first = nostr::load_or_create_key(path);
    ASSERT_TRUE(first) << first.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto second = nostr::load_or_create_key(path);
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(testsupport::read_file(path), *first + "\n");

    // Something else in the file is an error, and the file stays as it was.
    const std::string other = dir.sub("broken.key");
    // Generating a new key over unreadable content would change the gateway's identity, so the
    // load must fail and leave the bytes alone.
    testsupport::write_file(other, "not a key\n");
    auto broken = nostr::load_or_create_key(other);
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message().find("gateway key file " + other), std::string::npos);
    EXPECT_EQ(testsupport::read_file(other), "not a key\n");
}

}  // namespace
