/*
 * Checks the parsing of one multipart part's header block and of parameterised header values, both
 * on complete strings in memory. parse_part_headers takes a block up to and including its empty
 * line and yields the headers plus the field name, file name and file flag drawn from
 * Content-Disposition. parse_header_params splits a value into its leading kind and named
 * parameters. The error texts are compared in full, so rewording a message breaks these tests.
 */
#include <gtest/gtest.h>

#include "http/multipart_headers.h"

namespace {

using http::parse_header_params;
using http::parse_part_headers;

// A part is a file because a filename parameter is present, not because it has a value, hence
// is_file is expected separately from the name.
TEST(PartHeaders, FieldAndFilenameFromTheDisposition) {
    struct Case {
        const char* name;
        std::string block;
        std::string field, filename;
        bool is_file;
    };
    // Only the last path component of a filename survives, with both slash and backslash as
    // separators: "../../etc/clip.mp4" becomes "clip.mp4", and ".." leaves an empty name. A
    // backslash before a quote is an escape, while the single ones in the Windows path are kept as
    // separators. Percent escapes in filename* are decoded to bytes, so %e6%97%a5 gives the three
    // bytes e6 97 a5.
    const Case cases[] = {
        {"plain value", "Content-Disposition: form-data; name=\"title\"\r\n\r\n", "title", "", false},
        {"file", "Content-Disposition: form-data; name=\"file\"; filename=\"clip.mp4\"\r\n\r\n", "file", "clip.mp4",
         true},
        {"unquoted", "Content-Disposition: form-data; name=file; filename=a.txt\r\n\r\n", "file", "a.txt", true},
        {"names and kind in any case", "content-disposition: FORM-DATA; NAME=x; FileName=\"y\"\r\n\r\n", "x", "y",
         true},
        {"relative path", "Content-Disposition: form-data; name=f; filename=\"../../etc/clip.mp4\"\r\n\r\n", "f",
         "clip.mp4", true},
        {"Windows path as browsers send it",
         "Content-Disposition: form-data; name=f; filename=\"C:\\Users\\me\\a.txt\"\r\n\r\n", "f", "a.txt", true},
        {"escaped backslashes", "Content-Disposition: form-data; name=f; filename=\"C:\\\\Users\\\\b.txt\"\r\n\r\n",
         "f", "b.txt", true},
        {"escaped quote", "Content-Disposition: form-data; name=f; filename=\"say \\\"hi\\\".txt\"\r\n\r\n", "f",
         "say \"hi\".txt", true},
        {"semicolon inside quotes", "Content-Disposition: form-data; name=\"a;b\"; filename=\"c;d\"\r\n\r\n", "a;b",
         "c;d", true},
        {"dot dot names no file", "Content-Disposition: form-data; name=f; filename=\"..\"\r\n\r\n", "f", "", true},
        {"empty filename is still a file", "Content-Disposition: form-data; name=f; filename=\"\"\r\n\r\n", "f", "",
         true},
        {"RFC 5987 filename preferred whatever the order",
         "Content-Disposition: form-data; filename*=UTF-8''%e6%97%a5.txt; name=f; filename=\"plain.txt\"\r\n\r\n", "f",
         "\xe6\x97\xa5.txt", true},
        {"first of repeated names", "Content-Disposition: form-data; name=a; name=b\r\n\r\n", "a", "", false},
        {"not form-data", "Content-Disposition: attachment; name=a; filename=b\r\n\r\n", "", "", false},
        {"no disposition", "Content-Type: text/plain\r\n\r\n", "", "", false},
        {"no headers at all", "\r\n", "", "", false},
    };
    for (const auto& c : cases) {
        auto head = parse_part_headers(c.block);
        // ASSERT stops the test here on failure, because the lines below dereference head, which
        // holds a value only when parsing succeeded.
        ASSERT_TRUE(head.ok()) << c.name << ": " << head.error().message();
        EXPECT_EQ(head->field, c.field) << c.name;
        EXPECT_EQ(head->filename, c.filename) << c.name;
        EXPECT_EQ(head->is_file, c.is_file) << c.name;
    }
}

TEST(PartHeaders, HeadersKeptInOrderWithoutSurroundingBlanks) {
    // Blanks appear on each side of a value and before a colon, and X-Empty has no value at all;
    // it must still be listed, with an empty string.
    auto head = parse_part_headers(
        "Content-Disposition: form-data; name=f\r\nContent-Type:  \ttext/plain \r\nX-Empty:\r\n X-Pad\t: v\r\n\r\n");
    ASSERT_TRUE(head.ok()) << head.error().message();
    const std::vector<http::Headers::Field> want = {
        {"Content-Disposition", "form-data; name=f"}, {"Content-Type", "text/plain"}, {"X-Empty", ""}, {"X-Pad", "v"}};
    EXPECT_EQ(head->headers.fields(), want);
    // Names keep the spelling they arrived with, yet lookup ignores case.
    EXPECT_EQ(head->headers.get("content-type"), "text/plain");
}

TEST(PartHeaders, MalformedBlocksFail) {
    struct Case {
        const char* name;
        std::string block, error;
    };
    // A block must end in an empty CRLF line and stop there. Bare line feeds do not count as line
    // ends, and an empty string fails although a lone "\r\n" is a valid block without headers.
    // Bytes beyond the empty line are an error too, so the caller has to cut the block exactly.
    const Case cases[] = {
        {"line without a colon", "no colon\r\n\r\n", "multipart: malformed MIME header line"},
        {"empty name", ": value\r\n\r\n", "multipart: malformed MIME header line"},
        {"blank name", " \t: value\r\n\r\n", "multipart: malformed MIME header line"},
        {"nothing", "", "multipart: part header block not terminated"},
        {"no empty line", "Content-Type: text/plain\r\n", "multipart: part header block not terminated"},
        {"no line end", "Content-Type: text/plain", "multipart: part header block not terminated"},
        {"bare line feeds", "Content-Type: text/plain\n\n", "multipart: part header block not terminated"},
        {"part data after the block", "Content-Type: text/plain\r\n\r\ndata",
         "multipart: bytes after the part header block"},
    };
    for (const auto& c : cases) {
        auto head = parse_part_headers(c.block);
        ASSERT_FALSE(head.ok()) << c.name;
        EXPECT_EQ(head.error().message(), c.error) << c.name;
    }
}

TEST(HeaderParams, ContentTypeBoundaries) {
    struct Case {
        std::string value, kind, boundary;
    };
    // A semicolon inside quotes belongs to the value, the first of two equal names wins, and a
    // missing closing quote is tolerated: the value then runs to the end of the text. The kind and
    // the parameter names are lower-cased, but the boundary keeps its case, since it has to match
    // the body byte for byte.
    const Case cases[] = {
        {"multipart/form-data; boundary=XyZ", "multipart/form-data", "XyZ"},
        {"Multipart/Form-Data; Boundary=XyZ", "multipart/form-data", "XyZ"},
        {"multipart/form-data; boundary=\"----WebKit;Form=7\"", "multipart/form-data", "----WebKit;Form=7"},
        {"multipart/form-data;boundary=a;boundary=b", "multipart/form-data", "a"},
        {"multipart/form-data; charset=utf-8 ;  boundary= spaced ", "multipart/form-data", "spaced"},
        {" text/plain ", "text/plain", ""},
        {"multipart/form-data; boundary=\"unterminated", "multipart/form-data", "unterminated"},
    };
    for (const auto& c : cases) {
        auto params = parse_header_params(c.value);
        // The kind is stored under the empty name, beside the parameters.
        EXPECT_EQ(params[""], c.kind) << c.value;
        EXPECT_EQ(params["boundary"], c.boundary) << c.value;
    }
}

}  // namespace
