// The admin API's value parsers and the reading of the configured administrator keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin/admin.h"
#include "admin/admin_parse.h"
#include "nostr/bech32.h"

namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::Not;

// A trailing d takes a whole number of days, while other texts are durations with fractions and
// mixed units, so 1.5h is 90 minutes but 1.5d is refused. Empty text means the default of 90 days.
// A bare number needs a unit unless it is 0, and negative ages are refused. The two huge values
// are well formed but do not fit in int64 nanoseconds: 9999999999h would be about 3.6e22.
TEST(ParseMaxAge, DaysAndDurations) {
    const auto day = hours(24);
    struct Case {
        const char* text;
        std::optional<nanoseconds> age;
    } cases[] = {
        {"", 90 * day},
        {"90d", 90 * day},
        {"0d", nanoseconds(0)},
        {"+7d", 7 * day},
        {"2160h", 90 * day},
        {"1h30m", minutes(90)},
        {"1.5h", minutes(90)},
        {"500ms", milliseconds(500)},
        {"3\xC2\xB5s", microseconds(3)},
        {"0", nanoseconds(0)},
        {"90 days", std::nullopt},
        {"90", std::nullopt},
        {"d", std::nullopt},
        {"1.5d", std::nullopt},
        {"-1d", std::nullopt},
        {"-2h", std::nullopt},
        {"1w", std::nullopt},
        {"99999999999999999d", std::nullopt},
        {"9999999999h", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(admin::parse_max_age(c.text), c.age) << c.text;
}

// One text goes through three parsers that differ in range and fallback. A limit outside 1 to 100
// becomes 50 and is not clamped, so 101 gives 50. An offset falls back to 0, and days to 365,
// though an explicit 0 days is kept.
TEST(ParseNumbers, PagingAndDays) {
    struct Case {
        const char* text;
        int64_t limit, offset, days;
    } cases[] = {
        {"", 50, 0, 365},
        {"0", 50, 0, 0},
        {"1", 1, 1, 1},
        {"100", 100, 100, 100},
        {"101", 50, 101, 101},
        {"-5", 50, 0, 365},
        {"abc", 50, 0, 365},
        {"30d", 50, 0, 365},
        {"+30", 30, 30, 30},
        {" 30", 50, 0, 365},
        {"9223372036854775808", 50, 0, 365},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(admin::parse_limit(c.text), c.limit) << c.text;
        EXPECT_EQ(admin::parse_offset(c.text), c.offset) << c.text;
        EXPECT_EQ(admin::parse_inactive_days(c.text), c.days) << c.text;
    }
    // Both ends of int64 must parse. The minimum has no positive counterpart, so reading the
    // digits first and negating afterwards would overflow.
    EXPECT_EQ(admin::parse_decimal("-9223372036854775808"), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(admin::parse_decimal("9223372036854775807"), std::numeric_limits<int64_t>::max());
}

TEST(NormalizeAdminPubkeys, NpubConvertedOthersWarned) {
    const std::string hex(64, 'c');
    auto npub = nostr::encode_npub(hex);
    ASSERT_TRUE(npub);
    const std::string upper(64, 'C');
    const std::string secret = "nsen1xb121zjwvfeoet98n03koecv9vbt396thzq4c9u4rp5311cs9rqchycpb7";
    ::testing::internal::CaptureStderr();
    auto keys = admin::normalize_admin_pubkeys({*npub, hex, upper, "npub1broken", secret});
    std::string log = ::testing::internal::GetCapturedStderr();
    // Order, duplicates and malformed entries survive: the npub and its hex form both give hex,
    // and a bad key is warned about but not dropped.
    EXPECT_EQ(keys, (std::vector<std::string>{hex, hex, upper, "npub1broken", secret}));
    EXPECT_THAT(log, HasSubstr("Warning: admin public key 3 (CCCCCCCC...) is not 64 lower-case hexadecimal"));
    EXPECT_THAT(log, HasSubstr("Warning: admin public key 4 (npub1bro...)"));
    EXPECT_THAT(log, HasSubstr("Warning: admin public key 5 (nsec...)"));
    EXPECT_THAT(log, Not(HasSubstr("key 1 ")));
    EXPECT_THAT(log, Not(HasSubstr("key 2 ")));
    // An nsec entry shows just its prefix in the log, where other bad keys show eight characters.
    EXPECT_THAT(log, Not(HasSubstr("nsec1vl")));
}

}  // namespace
