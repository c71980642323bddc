// The parts of the object store's XML answers the client reads: pure functions over the answer
// body, with no I/O. Anything they do not recognise is left out, never thrown over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace storage::s3xml {

// The text of the first <tag>...</tag> in xml at or after *pos (0 without pos), entities
// decoded; *pos then points past it. std::nullopt when there is none.
std::optional<std::string> Value(std::string_view xml, std::string_view tag, std::size_t* pos = nullptr);
// &amp; &lt; &gt; &quot; &apos; decoded; any other '&' kept as it is.
std::string unescape(std::string_view s);
// An ISO 8601 time as the store writes it ("2027-01-02T10:00:00.000Z"); the epoch when it is
// not one, or lies outside 1970-2200.
std::chrono::system_clock::time_point time(std::string_view s);

struct Entry {
    std::string key;
    int64_t size = 0;  // 0 when absent or not a number
    std::chrono::system_clock::time_point modified;
    std::string upload_id;  // multipart listings only
};

// One page of a listing: its entries and, when truncated, where the next page starts.
struct Page {
    std::vector<Entry> entries;
    bool truncated = false;
    std::string next;     // NextContinuationToken, or NextKeyMarker of a multipart listing
    std::string next_id;  // NextUploadIdMarker of a multipart listing
};

// ListObjectsV2: the <Contents> entries.
Page object_page(std::string_view body);
// ListMultipartUploads: the <Upload> entries, their start time as modified.
Page upload_page(std::string_view body);

}  // namespace storage::s3xml
