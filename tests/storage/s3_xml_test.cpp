// The object store's listing answers as the client reads them.
#include <gtest/gtest.h>

#include "storage/s3/xml.h"

namespace storage_test {
namespace {

using storage::s3xml::object_page;
using storage::s3xml::upload_page;

TEST(S3XmlTest, ListingPagesReadWhatIsThereAndLeaveOutWhatIsNot) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::pair<std::string, int64_t>> entries;  // key, size
        bool truncated;
        std::string next;
    } cases[] = {
        {"a truncated page",
         "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t&amp;1</NextContinuationToken>"
         "<Contents><Key>p/a&lt;b</Key><Size>5</Size><LastModified>2027-01-02T10:00:00.000Z</LastModified></Contents>"
         "<Contents><Key>p/c</Key><Size>0</Size></Contents></ListBucketResult>",
         {{"p/a<b", 5}, {"p/c", 0}},
         true,
         "t&1"},
        {"sizes that are not numbers count as 0",
         "<Contents><Key>k</Key><Size>12ab</Size></Contents>"
         "<Contents><Key>l</Key><Size>-4</Size></Contents><Contents><Key>m</Key><Size>99999999999999999999</Size></"
         "Contents>",
         {{"k", 0}, {"l", 0}, {"m", 0}},
         false,
         ""},
        {"an unclosed entry ends the page",
         "<Contents><Key>k</Key><Size>1</Size></Contents><Contents><Key>x",
         {{"k", 1}},
         false,
         ""},
        {"not XML at all", "\x01\x02<<>>&&", {}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto page = object_page(c.body);
        std::vector<std::pair<std::string, int64_t>> got;
        for (const auto& e : page.entries) got.emplace_back(e.key, e.size);
        EXPECT_EQ(got, c.entries);
        EXPECT_EQ(page.truncated, c.truncated);
        EXPECT_EQ(page.next, c.next);
    }
    const auto first = object_page(cases[0].body).entries.front();
    EXPECT_EQ(std::chrono::system_clock::to_time_t(first.modified), 1798884000);

    const auto uploads = upload_page(
        "<IsTruncated>true</IsTruncated><NextKeyMarker>s/b</NextKeyMarker><NextUploadIdMarker>2~b</NextUploadIdMarker>"
        "<Upload><Key>s/a</Key><UploadId>2~a</UploadId><Initiated>2027-13-01T00:00:00Z</Initiated></Upload>");
    ASSERT_EQ(uploads.entries.size(), 1u);
    EXPECT_EQ(uploads.entries[0].upload_id, "2~a");
    EXPECT_EQ(uploads.entries[0].modified, std::chrono::system_clock::time_point{}) << "month 13 is no time";
    EXPECT_EQ(storage::s3xml::time("3199-01-01T00:00:00Z"), std::chrono::system_clock::time_point{})
        << "a year past what the clock holds";
    EXPECT_EQ(uploads.next, "s/b");
    EXPECT_EQ(uploads.next_id, "2~b");
}

}  // namespace
}  // namespace storage_test
