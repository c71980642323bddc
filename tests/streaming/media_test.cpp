/*
 * Checks the name-based helpers of streaming: the extension of a path, the media type chosen from
 * it, and the playing time guessed from a file's size. Most tests walk a table of names and
 * expected answers with EXPECT checks, so one bad row is reported by its name and the rest still
 * run. The lookup of a type that only the host may know is tested apart, because its answer
 * depends on the machine.
 */
#include "streaming/media.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The extension runs from the last dot of the last path segment, in lower case: "backup.tar.gz"
// gives ".gz", while the dot in "dir.v2/README" belongs to the directory and gives nothing. A lone
// trailing dot counts as an extension, and ".hidden" is one as a whole.
TEST(FileExtension, Table) {
    const struct {
        const char* name;
        const char* ext;
    } cases[] = {
        {"movie.MP4", ".mp4"}, {"backup.tar.gz", ".gz"}, {"dir.v2/README", ""},  {"dir.v2/clip.ts", ".ts"},
        {"noext", ""},         {"trailing.", "."},       {".hidden", ".hidden"}, {"", ""},
    };
    for (const auto& tc : cases) EXPECT_EQ(streaming::file_extension(tc.name), tc.ext) << tc.name;
}

TEST(DetectMediaType, Table) {
    const struct {
        const char* name;
        bool video;
        const char* mime;
    } cases[] = {
        {"movie.MP4", true, "video/mp4"},
        {"a.mkv", true, "video/x-matroska"},
        {"a.webm", true, "video/webm"},
        {"a.mov", true, "video/quicktime"},
        {"a.avi", true, "video/x-msvideo"},
        {"a.wmv", true, "video/x-ms-wmv"},
        {"a.flv", true, "video/x-flv"},
        {"a.m4v", true, "video/x-m4v"},
        {"a.3gp", true, "video/3gpp"},
        // A host may map .ts to a text type; it is a transport stream here.
        {"stream.ts", true, "video/mp2t"},
        {"photo.JPG", false, "image/jpeg"},
        {"page.html", false, "text/html; charset=utf-8"},
        {"song.mp3", false, "audio/mpeg"},
        {"backup.tar.gz", false, "application/gzip"},
        {"v1.0/README", false, "application/octet-stream"},
        {"file.nosuchext12345", false, "application/octet-stream"},
        {"noext", false, "application/octet-stream"},
    };
    for (const auto& tc : cases) {
        auto [video, mime] = streaming::DetectMediaType(tc.name);
        EXPECT_EQ(video, tc.video) << tc.name;
        EXPECT_EQ(mime, tc.mime) << tc.name;
    }
}

TEST(DetectMediaType, SystemTableExtendsBuiltins) {
    // Either /etc/mime.types or the shared MIME database knows .odt on a Debian host; without
    // both the lookup is empty, never a wrong type.
    const std::string odt = streaming::mime_type_by_extension(".odt");
    EXPECT_TRUE(odt.empty() || odt == "application/vnd.oasis.opendocument.text") << odt;
    // An upper-case extension must find the same entry as a lower-case one.
    EXPECT_EQ(streaming::mime_type_by_extension(".PNG"), "image/png");
}

// The expected seconds are size divided by a byte rate per extension: 104857600 / 250000 =
// 419.4304 for .mp4, with 375000 for .mkv, 187500 for .avi and 125000 for .webm. Unknown or
// missing extensions use the .mp4 rate, and results under 10 s become 10.
TEST(EstimateVideoDuration, Table) {
    const struct {
        int64_t size;
        const char* name;
        double seconds;
    } cases[] = {
        {104857600, "a.mp4", 419.4304},
        {104857600, "a.M4V", 419.4304},
        {104857600, "a.mkv", 279.62026666666668},
        {104857600, "a.avi", 559.2405333333333},
        {104857600, "a.webm", 838.8608},
        {104857600, "a.unknown", 419.4304},
        {104857600, "noext", 419.4304},
        {1000000, "a.webm", 10.0},  // 8 s raised to the floor
        {0, "a.mp4", 10.0},
    };
    for (const auto& tc : cases)
        EXPECT_DOUBLE_EQ(streaming::EstimateVideoDuration(tc.size, tc.name), tc.seconds) << tc.name;
}

}  // namespace
