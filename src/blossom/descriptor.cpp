/*
 * Builds what clients are told about a stored blob, and the flat JSON error they get instead.
 * descriptor settles the media type first and passes the result to blob_url, so the URL's
 * extension and the type field come from the same value. The timestamp and error helpers stand
 * alone and share no state.
 */
#include "blossom/descriptor.h"
#include "http/json_response.h"

#include <ctime>

#include <fmt/format.h>

#include "streaming/media.h"

namespace blossom {

std::string blob_url(std::string_view base, std::string_view hash, std::string_view content_type) {
    std::string url(base);
    url += '/';
    url += hash;
    url += streaming::extension_by_mime_type(content_type);
    return url;
}

json::Value descriptor(std::string_view base, const storage::FileMetadata& m) {
    json::Value d;
    // A blob stored without a type of its own (or as plain bytes) is described by its name.
    std::string type = m.ContentType;
    if (type.empty() || type == "application/octet-stream") type = streaming::DetectMediaType(m.OriginalName).second;
    // Detection may find nothing either, so the generic type is the last resort and the field is
    // never empty.
    if (type.empty()) type = "application/octet-stream";
    d["url"] = blob_url(base, m.Hash, type);
    d["sha256"] = m.Hash;
    d["size"] = m.Size;
    d["type"] = type;
    d["uploaded"] = std::chrono::duration_cast<std::chrono::seconds>(m.CreatedAt.time_since_epoch()).count();
    return d;
}

std::string timestamp_rf_c3339(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1'000'000'000;
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string s(buf, n);
    if (nanos > 0) {
        // Padded to nine digits before trimming, so 120000000 ns gives .12 and 5000000 ns gives
        // .005.
        std::string frac = fmt::format(".{:09d}", nanos);
        while (frac.back() == '0') frac.pop_back();
        s += frac;
    }
    // strftime writes the offset without the colon that RFC 3339 requires: +0530 becomes +05:30.
    n = std::strftime(buf, sizeof buf, "%z", &tm);
    std::string zone(buf, n);
    if (zone == "+0000")
        zone = "Z";
    else if (zone.size() == 5)
        zone.insert(3, ":");
    return s + zone;
}

void writeError(http::ResponseWriter& w, int status, std::string_view message) {
    w.header().set("X-Reason", std::string(message));
    json::Value body;
    body["error"] = http::status_text(status);
    body["code"] = status;
    body["message"] = std::string(message);
    http::write_json(w, status, body);
}

}  // namespace blossom
