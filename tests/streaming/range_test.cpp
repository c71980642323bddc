#include "streaming/range.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct RangeCase {
    const char* header;
    int64_t fileSize;
    int64_t start, end;  // expected when error is null and present is true
    bool present;
    const char* error;
};

TEST(ParseRangeHeader, Table) {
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
        {"bytes=a-5", 1000, 0, 0, false,
         "invalid start range: strconv.ParseInt: parsing \"a\": invalid syntax"},
        {"bytes= 1-5", 1000, 0, 0, false,
         "invalid start range: strconv.ParseInt: parsing \" 1\": invalid syntax"},
        {"bytes=1-x", 1000, 0, 0, false,
         "invalid end range: strconv.ParseInt: parsing \"x\": invalid syntax"},
        {"bytes=0-99999999999999999999", 1000, 0, 0, false,
         "invalid end range: strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
        {"bytes=9223372036854775808-", 1000, 0, 0, false,
         "invalid start range: strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
        {"bytes=-9223372036854775807", 1000, 0, 999, true, nullptr},
    };
    for (const auto& tc : cases) {
        auto r = streaming::ParseRangeHeader(tc.header, tc.fileSize);
        if (tc.error) {
            ASSERT_FALSE(r.ok()) << tc.header;
            EXPECT_EQ(r.error().message(), tc.error) << tc.header;
            continue;
        }
        ASSERT_TRUE(r.ok()) << tc.header << ": " << r.error().message();
        ASSERT_EQ(r->has_value(), tc.present) << tc.header;
        if (!tc.present) continue;
        EXPECT_EQ((*r)->Start, tc.start) << tc.header;
        EXPECT_EQ((*r)->End, tc.end) << tc.header;
        EXPECT_EQ((*r)->Size, tc.end - tc.start + 1) << tc.header;
    }
}

}  // namespace
