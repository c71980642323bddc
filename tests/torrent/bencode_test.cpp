/*
 * Checks the bencode encoder and decoder against fixed strings and against each other. The rule
 * behind most cases is that a value has exactly one accepted spelling, so whatever decode accepts,
 * encode must give back byte for byte. Fixed inputs cover the number limits, each kind of error
 * and the nesting bound, and a repeatable stream of mutated inputs then looks for spellings the
 * list does not name.
 */
#include <gtest/gtest.h>

#include "torrent/bencode.h"

namespace torrent {
namespace {

TEST(Bencode, EncodesKeysInByteOrderAndSplicesRaw) {
    Dict d;
    d["z"] = 1;
    d["a"] = "x";
    d["\xff"] = List{Value(-3), Value("")};
    // Raw goes out as it stands: i7e follows the key directly, where a string would become 3:i7e.
    d["B"] = Raw{"i7e"};
    d["ab"] = Dict{};
    // Upper case before lower case, high bytes last, as unsigned byte order.
    EXPECT_EQ(encode(Value(std::move(d))), "d1:Bi7e1:a1:x2:abde1:zi1e1:\xffli-3e0:ee");
}

TEST(Bencode, RoundTrip) {
    // Includes both ends of the signed 64-bit range. The string holding a zero byte needs its
    // length of 6 given, or the literal would end at that byte.
    const std::string cases[] = {
        "i0e",
        "i-1e",
        "i9223372036854775807e",
        "i-9223372036854775808e",
        "0:",
        std::string("4:\0\x01:e", 6),
        "le",
        "de",
        "lli1eeld1:ai2eeee",
        "d4:infod6:lengthi5e4:name1:ae3:keyl1:x1:yee",
    };
    for (const auto& c : cases) {
        auto v = decode(c);
        ASSERT_TRUE(v.ok()) << c << ": " << (v.ok() ? "" : v.error().message());
        EXPECT_EQ(encode(*v), c);
    }
}

TEST(Bencode, RejectsMalformedInput) {
    struct Case {
        std::string input;
        std::string error;
    };
    // Leading zeros, negative zero and unordered or repeated keys are refused because they would
    // be second spellings: i01e would come back as i1e.
    const Case cases[] = {
        {"", "unexpected end of data"},
        {"i", "unexpected end of data"},
        {"ie", "expected digit"},
        {"i-e", "expected digit"},
        {"i01e", "leading zero"},
        {"i-0e", "negative zero"},
        {"i1x", "unexpected character"},
        {"i9223372036854775808e", "integer overflow"},
        {"i-9223372036854775809e", "integer overflow"},
        {"01:a", "leading zero"},
        {"-1:a", "unexpected character"},
        {"5:abc", "string length beyond end of data"},
        {"99999999999999999999:a", "integer overflow"},
        {"l", "unexpected end of data"},
        {"li1e", "unexpected end of data"},
        {"d1:a", "unexpected end of data"},
        {"di1ei2ee", "dictionary key is not a string"},
        {"d1:bi1e1:ai2ee", "dictionary keys out of order"},
        {"d1:ai1e1:ai2ee", "duplicate dictionary key"},
        {"i1ei2e", "trailing data"},
        {"x", "unexpected character"},
        {"le ", "trailing data"},
    };
    for (const auto& c : cases) {
        auto v = decode(c.input);
        ASSERT_FALSE(v.ok()) << c.input;
        EXPECT_TRUE(v.error().contains(c.error)) << c.input << ": " << v.error().message();
        // rfind from position 0 tests for a prefix: every message must begin with it.
        EXPECT_EQ(v.error().message().rfind("bencode: ", 0), 0u);
    }
}

TEST(Bencode, BoundsNestingDepth) {
    // nested(2) gives "llee".
    auto nested = [](int n) {
        return std::string(static_cast<std::size_t>(n), 'l') + std::string(static_cast<std::size_t>(n), 'e');
    };
    // The limit is inclusive: exactly kMaxDecodeDepth levels pass, one more fails.
    EXPECT_TRUE(decode(nested(kMaxDecodeDepth)).ok());
    auto deep = decode(nested(kMaxDecodeDepth + 1));
    ASSERT_FALSE(deep.ok());
    EXPECT_TRUE(deep.error().contains("nesting too deep"));
    // Far beyond the limit must fail cleanly rather than overflow the stack.
    EXPECT_FALSE(decode(std::string(1000000, 'l')).ok());
}

// Mutated inputs either fail cleanly or are canonical, so decoding then encoding gives them back.
TEST(Bencode, MutatedInputIsRejectedOrCanonical) {
    const std::string seed =
        "d8:announce3:url4:infod6:lengthi600000e4:name4:clip12:piece lengthi262144e6:pieces3:abce"
        "5:nodesl6:h:6881e8:url-listl1:uee";
    ASSERT_TRUE(decode(seed).ok());
    uint32_t x = 12345;
    auto next = [&] {
        // A fixed start value makes each run use the same inputs, so a failure repeats. The shift
        // drops the low bits, which have short periods in this kind of generator.
        x = x * 1103515245u + 12345u;
        return x >> 8;
    };
    const char alphabet[] = "0123456789: idle-";
    for (int round = 0; round < 20000; ++round) {
        std::string s = seed;
        for (int m = 0, n = static_cast<int>(next() % 4) + 1; m < n; ++m) {
            std::size_t at = next() % s.size();
            switch (next() % 3) {
                case 0:
                    // The -1 leaves out the literal's terminating zero byte.
                    s[at] = alphabet[next() % (sizeof alphabet - 1)];
                    break;
                case 1:
                    s.erase(at, 1);
                    break;
                default:
                    s.insert(at, 1, alphabet[next() % (sizeof alphabet - 1)]);
                    break;
            }
            // The next mutation takes a remainder by s.size(), which must not be zero.
            if (s.empty()) s = "e";
        }
        auto v = decode(s);
        // Some mutations stay valid, such as clip turned into cl0p, so acceptance is no failure in
        // itself.
        if (v.ok()) {
            EXPECT_EQ(encode(*v), s);
        }
    }
}

TEST(Bencode, FindLooksUpDictionaryKeys) {
    auto v = decode("d1:ai1e1:b1:xe");
    ASSERT_TRUE(v.ok());
    ASSERT_NE(v->find("b"), nullptr);
    EXPECT_EQ(v->find("b")->as_string(), "x");
    EXPECT_EQ(v->find("c"), nullptr);
    // The value under "a" is an integer; find on it gives null, as for a missing key.
    EXPECT_EQ(v->find("a")->find("x"), nullptr);
}

}  // namespace
}  // namespace torrent
