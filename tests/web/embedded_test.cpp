// The embedded pages and what they load: every same-origin script, stylesheet and image a page
// names is in the binary, and the player's integrity hash belongs to the WebTorrent script it
// loads.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <openssl/evp.h>

#include "web/web.h"

namespace {

// Returns the digest in the form an integrity attribute uses after "sha384-". The encoder writes
// four characters for three bytes and then a NUL, so the buffer needs one byte more than the text:
// 48 digest bytes give 64 characters in a 65 byte buffer, which is then cut to the returned
// length.
std::string sha384_base64(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha384(), nullptr);
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// "/<name>?v=<first 16 hex digits of the file's SHA-256>", the link the build writes for a vendor file.
std::string versioned(const std::string& name) {
    auto data = web::file(name);
    if (!data) return "";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data->data(), data->size(), digest, &len, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < 8; ++i)
        hex += "0123456789abcdef"[digest[i] >> 4], hex += "0123456789abcdef"[digest[i] & 15];
    return "/" + name + "?v=" + hex;
}

TEST(EmbeddedPages, EveryReferencedStaticFileIsEmbedded) {
    const std::regex ref(R"re((?:src|href)="/static/([^"?#]+)")re");
    for (const char* page : {"index.html", "player.html", "admin.html"}) {
        auto html = web::file(page);
        ASSERT_TRUE(html) << page;
        const std::string text(*html);
        int refs = 0;
        for (std::sregex_iterator it(text.begin(), text.end(), ref), end; it != end; ++it, ++refs)
            EXPECT_TRUE(web::file("static/" + (*it)[1].str())) << page << " names /static/" << (*it)[1].str();
        EXPECT_GT(refs, 0) << page;
        EXPECT_EQ(text.find("@SRI:"), std::string::npos) << page << " kept an integrity placeholder";
        EXPECT_EQ(text.find("@HASHED:"), std::string::npos) << page << " kept a version placeholder";
    }
    // The loader imports the very URL the player checked with its integrity hash.
    auto loader = web::file("static/webtorrent-loader.js");
    ASSERT_TRUE(loader);
    EXPECT_NE(loader->find("from '" + versioned("static/webtorrent.min.js") + "'"), std::string_view::npos);
}

TEST(EmbeddedPages, PlayerIntegrityHashMatchesTheWebTorrentScript) {
    auto html = web::file("player.html");
    auto script = web::file("static/webtorrent.min.js");
    ASSERT_TRUE(html && script);
    ASSERT_GT(script->size(), 100000u) << "the embedded WebTorrent script is not the library";
    const std::string expected =
        "src=\"" + versioned("static/webtorrent.min.js") + "\" integrity=\"sha384-" + sha384_base64(*script) + "\"";
    EXPECT_NE(html->find(expected), std::string_view::npos) << "player.html lacks " << expected;
}

}  // namespace
