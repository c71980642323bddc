/*
 * Pins down how a Range header is parsed and how a whole request is then answered. The first test
 * feeds ParseRangeHeader headers and file sizes and compares either the inclusive byte range or
 * the exact error text. The second goes through decide_range, where the entity tag conditions
 * decide first whether the range counts at all, and compares status, offsets and the Content-Range
 * value. Both are tables, so a new case is a new row.
 */
#include "streaming/range.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row has three possible outcomes: error set means parsing must fail with that text, present
// false without an error means there is no range to apply, and present true means start and end
// are compared.
struct RangeCase {
    const char* header;
    int64_t file_size;
    int64_t start, end;  // expected when error is null and present is true
    bool present;
    const char* error;
};

TEST(ParseRangeHeader, Table) {
    // An end past the file is cut to the last byte, and a suffix longer than the file starts at 0:
    // 900-5000 over 1000 bytes gives 900-999. A start is not cut, so 1000-1000 compares 1000 with
    // the cut end 999 and fails. An empty file has last byte -1, which makes each range tried on
    // it fail. Numbers up to 9223372036854775807 are read; one more is out of range.
    const RangeCase cases[] = {
        // No header: whole file.
        {"", 1000, 0, 0, false, nullptr},
        // Plain, open-ended and suffix forms.
        {"bytes=0-499", 1000, 0, 499, true, nullptr},
        {"bytes=0-", 1000, 0, 999, true, nullptr},
        {"bytes=500-", 1000, 500, 999, true, nullptr},
        {"bytes=999-999", 1000, 999, 999, true, nullptr},
        {"bytes=-100", 1000, 900, 999, true, nullptr},
        {"bytes=-5000", 1000, 0, 999, true, nullptr},
        {"bytes=900-5000", 1000, 900, 999, true, nullptr},
        {"bytes=-", 1000, 1, 999, true, nullptr},
        {"bytes=+5-+9", 1000, 5, 9, true, nullptr},
        // Unsatisfiable.
        {"bytes=500-100", 1000, 0, 0, false, "invalid range: start 500 > end 100"},
        {"bytes=2000-", 1000, 0, 0, false, "invalid range: start 2000 > end 999"},
        {"bytes=1000-1000", 1000, 0, 0, false, "invalid range: start 1000 > end 999"},
        {"bytes=-0", 1000, 0, 0, false, "invalid range: start 1000 > end 999"},
        {"bytes=0-", 0, 0, 0, false, "invalid range: start 0 > end -1"},
        {"bytes=-10", 0, 0, 0, false, "invalid range: start 0 > end -1"},
        // Malformed.
        {"bytes=0-1,5-9", 1000, 0, 0, false, "multiple ranges not supported"},
        {"bytes=,", 1000, 0, 0, false, "multiple ranges not supported"},
        {"Bytes=0-1", 1000, 0, 0, false, "invalid range header format: Bytes=0-1"},
        {"items=0-1", 1000, 0, 0, false, "invalid range header format: items=0-1"},
        {"bytes 0-1", 1000, 0, 0, false, "invalid range header format: bytes 0-1"},
        {"bytes=1-2-3", 1000, 0, 0, false, "invalid range format: 1-2-3"},
        {"bytes=100", 1000, 0, 0, false, "invalid range format: 100"},
        {"bytes=", 1000, 0, 0, false, "invalid range format: "},
        {"bytes=a-5", 1000, 0, 0, false, "invalid start range: \"a\" is not a whole number"},
        {"bytes= 1-5", 1000, 0, 0, false, "invalid start range: \" 1\" is not a whole number"},
        {"bytes=1-x", 1000, 0, 0, false, "invalid end range: \"x\" is not a whole number"},
        {"bytes=0-99999999999999999999", 1000, 0, 0, false,
         "invalid end range: \"99999999999999999999\" is out of range"},
        {"bytes=9223372036854775808-", 1000, 0, 0, false,
         "invalid start range: \"9223372036854775808\" is out of range"},
        {"bytes=-9223372036854775807", 1000, 0, 999, true, nullptr},
    };
    for (const auto& tc : cases) {
        auto r = streaming::ParseRangeHeader(tc.header, tc.file_size);
        if (tc.error) {
            // ASSERT leaves the test here, since the error read on the next line exists only when
            // parsing failed.
            ASSERT_FALSE(r.ok()) << tc.header;
            EXPECT_EQ(r.error().message(), tc.error) << tc.header;
            continue;
        }
        ASSERT_TRUE(r.ok()) << tc.header << ": " << r.error().message();
        // The result wraps an optional: r-> reaches the optional and (*r)-> the range in it, so
        // presence has to be settled before Start and End are read.
        ASSERT_EQ(r->has_value(), tc.present) << tc.header;
        if (!tc.present) continue;
        EXPECT_EQ((*r)->Start, tc.start) << tc.header;
        EXPECT_EQ((*r)->End, tc.end) << tc.header;
        // Both ends are inclusive, hence the + 1: 0-499 is 500 bytes.
        EXPECT_EQ((*r)->Size, tc.end - tc.start + 1) << tc.header;
    }
}

// How a 1000-byte file with the entity tag "abc" is answered.
TEST(DecideRange, ConditionalsAndRanges) {
    // The quotes are part of the tag, as in the header values it is compared with.
    const std::string tag = "\"abc\"";
    struct Case {
        const char* name;
        // Fields that a row leaves out keep the defaults of ConditionalRequest, so each row names
        // just the headers it is about.
        streaming::ConditionalRequest req;
        int status;
        int64_t start, length;
        const char* content_range;
    };
    // The rows fix the order of the decisions. A matching If-None-Match answers 304 even when a
    // range is asked for, and there a weak tag matches too. An If-Range that is stale, weak or a
    // date drops the range and sends the whole file with 200. Only then does the range count:
    // "bytes=5-" gives 206 with length 999 - 5 + 1 = 995, and a range that cannot be parsed or
    // satisfied gives 416. HEAD is answered as if no range were sent.
    const Case cases[] = {
        {"no range", {.method = "GET"}, 200, 0, 1000, ""},
        {"single range", {.method = "GET", .Range = "bytes=10-19"}, 206, 10, 10, "bytes 10-19/1000"},
        {"suffix", {.method = "GET", .Range = "bytes=-100"}, 206, 900, 100, "bytes 900-999/1000"},
        {"suffix beyond the file", {.method = "GET", .Range = "bytes=-5000"}, 206, 0, 1000, "bytes 0-999/1000"},
        {"start at the size", {.method = "GET", .Range = "bytes=1000-"}, 416, 0, 0, "bytes */1000"},
        {"empty suffix", {.method = "GET", .Range = "bytes=-0"}, 416, 0, 0, "bytes */1000"},
        {"overflowing start", {.method = "GET", .Range = "bytes=99999999999999999999-"}, 416, 0, 0, "bytes */1000"},
        {"overflowing end", {.method = "GET", .Range = "bytes=0-99999999999999999999"}, 416, 0, 0, "bytes */1000"},
        {"overflowing suffix",
         {.method = "GET", .Range = "bytes=-9223372036854775807"},
         206,
         0,
         1000,
         "bytes 0-999/1000"},
        {"many ranges", {.method = "GET", .Range = "bytes=0-1,3-4,6-7,9-10"}, 416, 0, 0, "bytes */1000"},
        {"other unit", {.method = "GET", .Range = "items=0-1"}, 416, 0, 0, "bytes */1000"},
        {"HEAD ignores the range", {.method = "HEAD", .Range = "bytes=10-19"}, 200, 0, 1000, ""},
        {"tag matches", {.method = "GET", .if_none_match = "\"abc\""}, 304, 0, 0, ""},
        {"weak tag in a list", {.method = "GET", .if_none_match = "\"x\", W/\"abc\""}, 304, 0, 0, ""},
        {"any tag", {.method = "HEAD", .if_none_match = "*"}, 304, 0, 0, ""},
        {"304 before the range", {.method = "GET", .Range = "bytes=0-1", .if_none_match = "\"abc\""}, 304, 0, 0, ""},
        {"other tag", {.method = "GET", .Range = "bytes=0-1", .if_none_match = "\"abd\""}, 206, 0, 2, "bytes 0-1/1000"},
        {"If-Range holds",
         {.method = "GET", .Range = "bytes=5-", .if_range = "\"abc\""},
         206,
         5,
         995,
         "bytes 5-999/1000"},
        {"If-Range stale", {.method = "GET", .Range = "bytes=5-", .if_range = "\"old\""}, 200, 0, 1000, ""},
        {"If-Range weak", {.method = "GET", .Range = "bytes=5-", .if_range = "W/\"abc\""}, 200, 0, 1000, ""},
        {"If-Range date",
         {.method = "GET", .Range = "bytes=5-", .if_range = "Wed, 21 Oct 2015 07:28:00 GMT"},
         200,
         0,
         1000,
         ""},
        {"If-Range without a range", {.method = "GET", .if_range = "\"old\""}, 200, 0, 1000, ""},
    };
    for (const auto& c : cases) {
        // Adds the row's name to each failure below, as the checks do not print it themselves.
        SCOPED_TRACE(c.name);
        auto d = streaming::decide_range(c.req, 1000, tag);
        EXPECT_EQ(d.Status, c.status);
        EXPECT_EQ(d.content_range, c.content_range);
        // Offsets are compared only for answers that carry file bytes; the zeros in the 304 and
        // 416 rows are not checked.
        if (d.Status == 200 || d.Status == 206) {
            EXPECT_EQ(d.Start, c.start);
            EXPECT_EQ(d.Length, c.length);
        }
        // The wording of the error is left open here; it only has to be there.
        if (d.Status == 416) {
            EXPECT_FALSE(d.Error.empty());
        }
    }
    // Without a tag nothing can match: the whole file.
    EXPECT_EQ(streaming::decide_range({.method = "GET", .if_none_match = "*"}, 10, "").Status, 200);
    // With no tag to compare, If-Range cannot hold, so the range is dropped and the answer is 200,
    // not 206.
    EXPECT_EQ(streaming::decide_range({.method = "GET", .Range = "bytes=0-1", .if_range = "\"\""}, 10, "").Status, 200);
    // A file of 0 bytes has no byte to serve, so even a range starting at 0 is unsatisfiable.
    EXPECT_EQ(streaming::decide_range({.method = "GET", .Range = "bytes=0-1"}, 0, tag).Status, 416);
}

}  // namespace
