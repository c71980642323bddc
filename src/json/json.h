// JSON as the system writes it: nlohmann::json for objects built as maps (keys ascending),
// nlohmann::ordered_json for records (field order). Strings escape <, > and & as \u003c, \u003e
// and \u0026, invalid UTF-8 becomes U+FFFD, and every body ends with a line feed.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace json {

using Value = nlohmann::json;            // map-like: sorted keys
using Ordered = nlohmann::ordered_json;  // record-like: insertion order

std::string encode(const Value& v);    // with the trailing line feed
std::string encode(const Ordered& v);  // with the trailing line feed

util::Result<Value> parse(std::string_view text);

}  // namespace json
