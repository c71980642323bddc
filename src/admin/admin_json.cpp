/*
 * Converts between the admin API's JSON and C++ values: times and audit texts on the way out,
 * request bodies on the way in. Body decoding is layered: decode_object_body bounds and parses the
 * body, text_member picks one text out of it, and decode_reason_body joins the two. An empty
 * optional means a malformed body, while an empty string means the member was not given.
 */
#include "admin/admin_json.h"

#include <cstdio>
#include <ctime>

namespace admin {

std::string format_time(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // floor rounds down even before 1970, so frac is not negative: half a second before the epoch
    // gives secs -1 and frac 500000000, printed as 1969-12-31T23:59:59.5Z. A truncating cast would
    // leave a negative fraction.
    const auto secs = floor<seconds>(t);
    const auto frac = duration_cast<nanoseconds>(t - secs).count();
    std::time_t tt = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = buf;
    if (frac > 0) {
        // Nine padded digits keep the leading zeros. Stripping the trailing ones stops before the
        // dot, since frac > 0 guarantees a nonzero digit.
        std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
        std::string f = buf;
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    return out + "Z";
}

std::optional<json::Value> decode_object_body(const http::Request& req) {
    auto body = http::buffered_body(req, kMaxAdminBody);
    if (!body) return std::nullopt;
    auto v = json::parse(*body);
    if (!v || !v->is_object()) return std::nullopt;
    return std::move(*v);
}

std::optional<std::string> text_member(const json::Value& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> decode_reason_body(const http::Request& req) {
    auto body = decode_object_body(req);
    if (!body) return std::nullopt;
    return text_member(*body, "reason");
}

std::string delete_reason(const storage::FileMetadata& file, const std::string& reason) {
    return "Deleted file '" + file.OriginalName + "' (owner: " + file.OwnerPubkey + ") - " +
           (reason.empty() ? std::string("Admin deletion") : reason);
}

}  // namespace admin
