// Blob descriptors, the JSON clients get for a stored blob, and the port's flat error object.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "http/http.h"
#include "json/json.h"
#include "storage/storage.h"

namespace blossom {

// base + "/" + hash, plus the extension of the content type when it has a known one.
std::string blob_url(std::string_view base, std::string_view hash, std::string_view content_type);

// {url, sha256, size, type, uploaded}: size is the stored byte count, uploaded Unix seconds
// of the file's creation.
json::Value descriptor(std::string_view base, const storage::FileMetadata& m);

// RFC 3339 in local time with fractional seconds and the zone offset.
std::string timestamp_rf_c3339(std::chrono::system_clock::time_point t);

// The status, Content-Type "application/json", X-Reason with the message and the body
// {"code": status, "error": reason phrase, "message": message}.
void writeError(http::ResponseWriter& w, int status, std::string_view message);

}  // namespace blossom
