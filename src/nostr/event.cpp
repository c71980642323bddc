/*
 * Converts events between memory and JSON and ties them to their id and signature. Both signing
 * and verifying hash the output of serialize, so its bytes, including the escaping in
 * quote_string, must not change by even a space, or ids and signatures stop matching those of
 * other implementations. Incoming JSON passes through type and range checks member by member
 * before an event is returned, but reading it does not check the signature; that is a separate
 * call. The tag helpers at the end work on plain tag lists.
 */
#include "nostr/event.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "crypto/hash.h"
#include "crypto/secp256k1.h"

namespace nostr {

std::string quote_string(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    static const char* digits = "0123456789abcdef";
                    out += "\\u00";
                    out += digits[(c >> 4) & 0xf];
                    out += digits[c & 0xf];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

namespace {

// Shared by the hashed form and the wire form, so tags look the same in both. No white space is
// written, and an empty list gives [].
void append_tags(std::string& out, const Tags& tags) {
    out += '[';
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i) out += ',';
        out += '[';
        for (std::size_t k = 0; k < tags[i].size(); ++k) {
            if (k) out += ',';
            out += quote_string(tags[i][k]);
        }
        out += ']';
    }
    out += ']';
}

// A JSON integer as a signed 64-bit value; one past INT64_MAX would come back wrapped to a
// negative number, and the id would then be computed over another event than the one sent.
std::optional<int64_t> int64_value(const nlohmann::json& v) {
    // The parser stores non-negative integers as unsigned and negative ones as signed, so only the
    // unsigned branch can exceed the range: 9223372036854775808 is refused here. Callers must have
    // tested is_number_integer first.
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    return v.get<int64_t>();
}

}  // namespace

std::string serialize(const Event& ev) {
    std::string out = "[0,";
    out += quote_string(ev.pubkey);
    out += ',';
    out += std::to_string(ev.created_at);
    out += ',';
    out += std::to_string(ev.kind);
    out += ',';
    append_tags(out, ev.tags);
    out += ',';
    out += quote_string(ev.content);
    out += ']';
    return out;
}

std::string compute_id(const Event& ev) { return crypto::sha256_hex(serialize(ev)); }

// The key is derived before hashing because pubkey is part of the serialization. id and sig are
// set only once signing has succeeded; if signing itself fails, pubkey has already been replaced.
util::Status sign(Event& ev, std::string_view secret_hex) {
    std::string secret;
    if (!crypto::from_hex(secret_hex, secret) || secret.size() != 32) return util::Error("invalid secret key");
    auto pub = crypto::xonly_public_key(secret);
    if (!pub) return pub.error();
    ev.pubkey = crypto::to_hex(*pub);
    std::string digest = crypto::sha256(serialize(ev));
    auto sig = crypto::schnorr_sign(secret, digest);
    if (!sig) return sig.error();
    ev.id = crypto::to_hex(digest);
    ev.sig = crypto::to_hex(*sig);
    return util::ok();
}

// Hex, length and key checks come before the curve arithmetic, so that false is left to mean a
// well-formed signature that does not match. The digest is recomputed from the members rather than
// taken from id.
util::Result<bool> verify_signature(const Event& ev) {
    std::string pub, sig;
    if (!crypto::from_hex(ev.pubkey, pub)) return util::Error("pubkey is not valid hex");
    if (pub.size() != 32 || !crypto::valid_xonly_public_key(pub)) return util::Error("malformed public key");
    if (!crypto::from_hex(ev.sig, sig)) return util::Error("signature is not valid hex");
    if (sig.size() != 64) return util::Error("malformed signature");
    return crypto::schnorr_verify(pub, crypto::sha256(serialize(ev)), sig);
}

// The ids are compared as text, so upper-case hex does not match. This cheap test also spares the
// curve arithmetic for altered events, and errors from verify_signature turn into false.
bool check_signature(const Event& ev) {
    if (ev.id != compute_id(ev)) return false;
    auto ok = verify_signature(ev);
    return ok && *ok;
}

util::Result<Event> event_from_json(const nlohmann::json& j) {
    if (!j.is_object()) return util::Error("event is not a JSON object");
    Event ev;
    // A null member counts as missing and leaves the default; any other non-string is an error
    // that names the member.
    auto str = [&](const char* key, std::string& out) -> util::Status {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return util::ok();
        if (!it->is_string()) return util::Error(std::string("event member ") + key + " is not a string");
        out = it->get<std::string>();
        return util::ok();
    };
    for (auto [key, field] : {std::pair{"id", &ev.id}, std::pair{"pubkey", &ev.pubkey},
                              std::pair{"content", &ev.content}, std::pair{"sig", &ev.sig}}) {
        if (auto st = str(key, *field); !st) return st.error();
    }
    if (auto it = j.find("created_at"); it != j.end() && !it->is_null()) {
        if (!it->is_number_integer()) return util::Error("event member created_at is not an integer");
        auto t = int64_value(*it);
        if (!t) return util::Error("event member created_at is out of range");
        ev.created_at = *t;
    }
    if (auto it = j.find("kind"); it != j.end() && !it->is_null()) {
        // A number written as 1.0 is a float to the parser and is refused, as is an integer too
        // large for 64 bits.
        if (!it->is_number_integer()) return util::Error("event member kind is not an integer");
        auto k = int64_value(*it);
        // The range check also makes the narrowing to int below lossless.
        if (!k || *k < 0 || *k > 65535) return util::Error("event member kind is out of range");
        ev.kind = static_cast<int>(*k);
    }
    if (auto it = j.find("tags"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) return util::Error("event member tags is not an array");
        for (const auto& t : *it) {
            if (!t.is_array()) return util::Error("event tag is not an array");
            // An empty tag [] is accepted, so code that reads tags must check the size before
            // taking element 0.
            Tag tag;
            for (const auto& e : t) {
                if (!e.is_string()) return util::Error("event tag element is not a string");
                tag.push_back(e.get<std::string>());
            }
            ev.tags.push_back(std::move(tag));
        }
    }
    return ev;
}

util::Result<Event> parse_event(std::string_view text) {
    // The false turns parser exceptions off; a syntax error then yields a discarded value, which
    // has to be tested before use.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return util::Error("invalid JSON");
    return event_from_json(j);
}

std::string event_to_json(const Event& ev) {
    std::string out = "{\"id\":";
    out += quote_string(ev.id);
    out += ",\"pubkey\":";
    out += quote_string(ev.pubkey);
    out += ",\"created_at\":";
    out += std::to_string(ev.created_at);
    out += ",\"kind\":";
    out += std::to_string(ev.kind);
    out += ",\"tags\":";
    append_tags(out, ev.tags);
    out += ",\"content\":";
    out += quote_string(ev.content);
    out += ",\"sig\":";
    out += quote_string(ev.sig);
    out += '}';
    return out;
}

// The braces build an object because each inner list is a pair that starts with a string. Unlike
// event_to_json, this gives a value that can be nested in a larger document.
nlohmann::json event_to_value(const Event& ev) {
    return nlohmann::json{{"id", ev.id},     {"pubkey", ev.pubkey}, {"created_at", ev.created_at},
                          {"kind", ev.kind}, {"tags", ev.tags},     {"content", ev.content},
                          {"sig", ev.sig}};
}

// An empty result does not tell a missing tag from one whose value is empty. A tag with a name
// alone is passed over and the search goes on.
std::string first_tag_value(const Tags& tags, std::string_view name) {
    for (const auto& t : tags)
        if (t.size() >= 2 && t[0] == name) return t[1];
    return "";
}

// The prefix test runs one way: with ["e","abcd"] present, ["e","ab"] is dropped, but with
// ["e","ab"] present, ["e","abcd"] is appended. A tag without a value is dropped as soon as its
// name is present.
void append_unique(Tags& tags, Tag tag) {
    if (tag.empty()) return;
    for (const auto& t : tags) {
        if (t.empty() || t[0] != tag[0]) continue;
        if (tag.size() < 2) return;
        if (t.size() >= 2 && t[1].starts_with(tag[1])) return;
    }
    tags.push_back(std::move(tag));
}

}  // namespace nostr
