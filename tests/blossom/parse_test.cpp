// The Blossom port's small readers: max_blob_size and blob paths.
#include <gtest/gtest.h>

#include "blossom/descriptor.h"
#include "blossom/parse.h"

namespace {

// Units are powers of 1024: 50MB is 50 * 1048576 = 52428800. Empty text gives the default of 100
// MB, and a number without a unit is an error. Digits end at the first other character, so "1.5GB"
// is reported as the unknown unit ".5GB".
TEST(BlossomParse, MaxBlobSize) {
    const struct {
        std::string text;
        int64_t want;  // -1: an error
        std::string error = "";
    } cases[] = {
        {"", 104857600},
        {"50MB", 52428800},
        {"50 mb", 52428800},
        {"2G", 2147483648},
        {"1KB", 1024},
        {"7B", 7},
        {"50", -1, "invalid size format: 50"},
        {"MB", -1, "invalid size format: MB"},
        {"1.5GB", -1, "unknown unit: .5GB"},
        {"3TB", -1, "unknown unit: TB"},
        {"99999999999999999999GB", -1, "invalid size format: 99999999999999999999GB"},
    };
    for (const auto& c : cases) {
        auto r = blossom::parseSize(c.text);
        // Sizes are zero or more, which leaves -1 free to mark the rows that must fail with
        // exactly the given message.
        if (c.want >= 0) {
            ASSERT_TRUE(r.ok()) << c.text;
            EXPECT_EQ(*r, c.want) << c.text;
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

// A path is 64 hex digits, alone or with an extension. The rows around the edge have 63 and 65
// digits, a 'g' among the digits, and extensions that are empty, contain a slash or run to 17
// characters.
TEST(BlossomParse, HashFromPath) {
    const std::string h(64, 'a');
    const std::string upper(64, 'A');
    const struct {
        std::string path;
        std::optional<std::string> want;
    } cases[] = {
        {h, h},
        {h + ".pdf", h},
        {h + ".tar0", h},
        {upper, upper},  // looked up as given
        {h.substr(1), std::nullopt},
        {h + "a", std::nullopt},
        {h + ".", std::nullopt},
        {h + "./../x", std::nullopt},
        {h + ".p/df", std::nullopt},
        {"../../etc/passwd", std::nullopt},
        {std::string(63, 'a') + "g", std::nullopt},
        {h + "." + std::string(17, 'x'), std::nullopt},
    };
    // Comparing optionals covers both outcomes: a refused path equals std::nullopt.
    for (const auto& c : cases) EXPECT_EQ(blossom::hash_from_path(c.path), c.want) << c.path;
}

// A descriptor names the stored type, or the type of the name when the bytes were stored as
// plain octets (gateway uploads from curl -F, clients that send no type).
TEST(BlossomDescriptor, TypeComesFromTheUploadOrItsName) {
    const struct {
        const char* stored;
        const char* name;
        const char* want;
    } cases[] = {
        {"image/png", "x.bin", "image/png"},
        {"application/octet-stream", "photo.jpg", "image/jpeg"},
        {"", "notes.txt", "text/plain"},
        {"", "", "application/octet-stream"},
        {"application/octet-stream", "data.unknownext", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        storage::FileMetadata m;
        m.Hash = std::string(64, 'a');
        m.ContentType = c.stored;
        m.OriginalName = c.name;
        const auto d = blossom::descriptor("http://b.example", m);
        // Only the start is compared, so a parameter such as "; charset=utf-8" may follow the
        // type.
        EXPECT_TRUE(d["type"].get<std::string>().starts_with(c.want)) << c.name << ": " << d["type"].get<std::string>();
    }
}

}  // namespace
