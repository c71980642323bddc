// Shared pieces of the admin replies and request bodies.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "http/http.h"
#include "json/json.h"
#include "storage/storage.h"

namespace admin {

// Bodies of admin requests are small JSON objects.
inline constexpr std::size_t kMaxAdminBody = 64 * 1024;

// RFC 3339 in UTC, with fractional seconds only when there are any.
std::string format_time(std::chrono::system_clock::time_point t);

// The request body as a JSON object (an empty body is not one); empty otherwise.
std::optional<json::Value> decode_object_body(const http::Request& req);
// The text member key of a decoded body: "" when absent or null, empty when not text.
std::optional<std::string> text_member(const json::Value& body, const char* key);
// The `reason` of a ban, unban or delete body; empty when the body is not such an object.
std::optional<std::string> decode_reason_body(const http::Request& req);

// "Deleted file '<hash>' (owner: <pubkey>) - <reason>", the reason defaulting to "Admin deletion".
std::string delete_reason(const storage::FileMetadata& file, const std::string& reason);

}  // namespace admin
