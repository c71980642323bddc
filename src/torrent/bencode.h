// Bencoding (BEP 3): an encoder that writes dictionary keys in ascending byte order and can
// splice pre-encoded bytes, and a strict decoder that accepts only the canonical form.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"

namespace torrent {

class Value;
using List = std::vector<Value>;
// std::string orders by unsigned bytes, which is the order bencoding requires.
using Dict = std::map<std::string, Value>;

// Bytes that are already bencoded; written as they are (the info dictionary that was hashed).
struct Raw {
    std::string bytes;
};

class Value {
public:
    using Storage = std::variant<int64_t, std::string, List, Dict, Raw>;

    Value() : v_(int64_t{0}) {}
    Value(int64_t i) : v_(i) {}
    Value(int i) : v_(int64_t{i}) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(List l) : v_(std::move(l)) {}
    Value(Dict d) : v_(std::move(d)) {}
    Value(Raw r) : v_(std::move(r)) {}

    bool is_int() const { return std::holds_alternative<int64_t>(v_); }
    bool is_string() const { return std::holds_alternative<std::string>(v_); }
    bool is_list() const { return std::holds_alternative<List>(v_); }
    bool is_dict() const { return std::holds_alternative<Dict>(v_); }

    int64_t as_int() const { return std::get<int64_t>(v_); }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    const List& as_list() const { return std::get<List>(v_); }
    const Dict& as_dict() const { return std::get<Dict>(v_); }
    // Null when this is not a dictionary or has no such key.
    const Value* find(std::string_view key) const;

    const Storage& storage() const { return v_; }
    bool operator==(const Value& o) const;

private:
    Storage v_;
};

inline bool operator==(const Raw& a, const Raw& b) { return a.bytes == b.bytes; }

std::string encode(const Value& v);
void encode_to(const Value& v, std::string& out);

// Nesting deeper than this is refused, so hostile input cannot exhaust the stack.
inline constexpr int kMaxDecodeDepth = 64;

// The whole input must be exactly one canonical value: integers without leading zeros or
// "-0", string lengths that fit the input, dictionary keys strictly ascending, no trailing
// bytes. Errors read "bencode: <what> at offset <n>".
util::Result<Value> decode(std::string_view data);

}  // namespace torrent
