/*
 * Runs http::parse_multipart over hand-built form bodies and checks where the content ends up: in
 * memory for small files, in a spool file for large ones. body_of writes the wire format,
 * form_request wraps it in a POST request, and testsupport::run carries the asynchronous parse
 * through to its result. The spool tests work in temporary folders and also cover cleaning up
 * leftovers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fs_fixtures.h"
#include "http/multipart.h"
#include "http_support.h"

namespace {

// Each part is a delimiter line, one header, an empty line and the content; the CRLF after the
// content belongs to the next delimiter, not to the data. The content is not escaped, so it must
// not contain a full delimiter line.
std::string body_of(const std::vector<std::pair<std::string, std::string>>& parts, const std::string& boundary) {
    std::string b;
    for (const auto& [disposition, content] : parts)
        b += "--" + boundary + "\r\nContent-Disposition: " + disposition + "\r\n\r\n" + content + "\r\n";
    b += "--" + boundary + "--\r\n";
    return b;
}

// The boundary is fixed to XyZ, so bodies have to be built with the same one to parse. A smaller
// max_read makes the body arrive in pieces.
http::Request form_request(std::string body, std::size_t max_read = SIZE_MAX) {
    auto req = httptest::make_request("POST", "/api/upload");
    req.headers.set("Content-Type", "multipart/form-data; boundary=XyZ");
    // The size has to be read before the body is moved away on the next line.
    req.content_length = static_cast<int64_t>(body.size());
    req.body = std::make_shared<testsupport::AsyncStringBody>(std::move(body), max_read);
    return req;
}

TEST(Multipart, ReadsValuesAndFilesWhateverTheReadSizes) {
    // The content holds "\r\n--XyZ" followed by other text, which looks like a delimiter until the
    // bytes after it are seen. Ending the part there would truncate the file.
    const std::string content = "line one\r\n--XyZnot a boundary\r\n" + std::string(5000, 'z');
    const std::string body = body_of({{"form-data; name=\"title\"", "My title"},
                                      {"form-data; name=\"file\"; filename=\"../../etc/clip.mp4\"", content}},
                                     "XyZ");
    // One byte at a time splits every delimiter across reads; SIZE_MAX puts no limit on a read.
    for (std::size_t max_read : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, SIZE_MAX}) {
        SCOPED_TRACE(max_read);
        auto req = form_request(body, max_read);
        auto form = testsupport::run(http::parse_multipart(req, 1 << 20));
        ASSERT_TRUE(form.ok()) << form.error().message();
        EXPECT_EQ(form->value("title"), "My title");
        const http::FormFile* f = form->file("file");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->filename, "clip.mp4");
        EXPECT_EQ(f->data, content);
        EXPECT_EQ(f->size, static_cast<int64_t>(content.size()));
    }
}

TEST(Multipart, LargeFilesSpoolIntoTheGivenFolderAndAreRemovedWithTheForm) {
    const std::string content(200000, 'q');
    // 200000 bytes against the limit of 1000 passed below, so the file cannot stay in memory.
    auto req = form_request(body_of({{"form-data; name=\"file\"; filename=\"big.bin\"", content}}, "XyZ"));
    testsupport::TempDir dir;
    const std::string spool_dir = dir.path();
    // Declared outside the block so that the path outlives the form and can be checked after the
    // form is destroyed.
    std::string spooled;
    {
        auto form = testsupport::run(http::parse_multipart(req, 1000, spool_dir));
        ASSERT_TRUE(form.ok());
        const http::FormFile* f = form->file("file");
        ASSERT_NE(f, nullptr);
        ASSERT_FALSE(f->temp_path.empty());
        spooled = f->temp_path;
        EXPECT_EQ(std::filesystem::path(spooled).parent_path().string(), dir.path());
        EXPECT_TRUE(std::filesystem::exists(spooled));
        auto r = f->open();
        ASSERT_TRUE(r.ok());
        auto all = http::read_all(**r);
        ASSERT_TRUE(all.ok());
        EXPECT_EQ(*all, content);
    }
    // The temporary folder still exists at this point, so the file is gone because the form
    // removed it.
    EXPECT_FALSE(std::filesystem::exists(spooled));
}

TEST(Multipart, ClearingTheSpoolFolderDeletesOnlySpoolFiles) {
    testsupport::TempDir dir;
    const std::filesystem::path spool = dir.sub("spool");
    std::filesystem::create_directories(spool);
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before the folder is cleared.
    std::ofstream(spool / "multipart-a1B2c3") << "left by a killed upload";
    std::ofstream(spool / "multipart-zzzzzz") << "another";
    std::ofstream(spool / "notes.txt") << "not ours";
    auto removed = http::clear_spool_dir(spool.string());
    ASSERT_TRUE(removed.ok()) << removed.error().message();
    EXPECT_EQ(*removed, 2u);
    EXPECT_FALSE(std::filesystem::exists(spool / "multipart-a1B2c3"));
    EXPECT_TRUE(std::filesystem::exists(spool / "notes.txt"));
    // A missing folder is made.
    ASSERT_TRUE(http::clear_spool_dir(dir.sub("fresh/spool")).ok());
    // Both levels, "fresh" and "spool", were missing and must have been created.
    EXPECT_TRUE(std::filesystem::is_directory(dir.sub("fresh/spool")));
}

TEST(Multipart, MalformedBodiesFail) {
    struct Case {
        const char* name;
        std::string content_type, body;
    };
    // The rows fail at different stages: the content type, the search for the first delimiter, a
    // part's headers and the end of the body.
    const Case cases[] = {
        {"not multipart", "text/plain", "x"},
        {"no boundary", "multipart/form-data", "x"},
        {"no closing boundary", "multipart/form-data; boundary=XyZ",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue"},
        {"no boundary at all", "multipart/form-data; boundary=XyZ", "just some text"},
        {"broken part header", "multipart/form-data; boundary=XyZ", "--XyZ\r\nno colon\r\n\r\nx\r\n--XyZ--\r\n"},
    };
    for (const auto& c : cases) {
        auto req = form_request(c.body);
        // Takes the place of the valid type form_request has set, so that the first two rows fail
        // on their content type.
        req.headers.set("Content-Type", c.content_type);
        EXPECT_FALSE(testsupport::run(http::parse_multipart(req, 1 << 20)).ok()) << c.name;
    }
}

}  // namespace
