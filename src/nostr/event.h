// Nostr events in the NIP-01 form: the canonical serialization behind the id, BIP-340
// signing and verification, strict JSON reading and the wire JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.h"

namespace nostr {

using Tag = std::vector<std::string>;
using Tags = std::vector<Tag>;

struct Event {
    std::string id;      // 64 hex: SHA-256 of the serialization
    std::string pubkey;  // 64 hex x-only key
    int64_t created_at = 0;
    int kind = 0;
    Tags tags;
    std::string content;
    std::string sig;  // 128 hex
};

// A JSON string literal with only the escapes NIP-01 allows: \" \\ \n \r \t \b \f and
// \u00XX for the other control characters; every other byte is copied unchanged.
std::string quote_string(std::string_view s);

// [0,pubkey,created_at,kind,tags,content] exactly as the id is computed over.
std::string serialize(const Event& ev);
std::string compute_id(const Event& ev);  // lower-case hex

// Fills pubkey, id and sig from a 32-byte secret key given as hex.
util::Status sign(Event& ev, std::string_view secret_hex);

// Verifies sig over the serialization, ignoring the id member. An error when pubkey or sig
// are malformed; false when they are well formed and the signature does not verify.
util::Result<bool> verify_signature(const Event& ev);
// What relays and clients check: the id matches and the signature verifies.
bool check_signature(const Event& ev);

// Strict readers: every member must have its type (missing members keep their defaults).
util::Result<Event> event_from_json(const nlohmann::json& j);
util::Result<Event> parse_event(std::string_view text);
// The event object {"id","pubkey","created_at","kind","tags","content","sig"}.
std::string event_to_json(const Event& ev);
nlohmann::json event_to_value(const Event& ev);

// The first tag named name with at least two elements; its second element, or "".
std::string first_tag_value(const Tags& tags, std::string_view name);

// Appends tag unless a present tag has the same name and, when tag has a value, a value that
// begins with tag's value.
void append_unique(Tags& tags, Tag tag);

}  // namespace nostr
