/*
 * Converts between Value trees and bencode text. Encoding visits the held alternative and appends
 * to one shared string, recursing for lists and dictionaries. Decoding is a recursive descent over
 * a string view with a single cursor: the first byte selects the reader, which leaves the cursor
 * just past what it consumed. Input must be canonical, with no leading zeros and with dictionary
 * keys in strictly ascending order, and the first error ends the decoding with its offset.
 */
#include "torrent/bencode.h"

#include <fmt/format.h>

#include <limits>

namespace torrent {

// Null means either that this is not a dictionary or that the key is absent. The pointer refers
// into this value and must not outlive the entry.
const Value* Value::find(std::string_view key) const {
    if (!is_dict()) return nullptr;
    const auto& d = as_dict();
    auto it = d.find(std::string(key));
    return it == d.end() ? nullptr : &it->second;
}

bool Value::operator==(const Value& o) const { return v_ == o.v_; }

namespace {

// The length counts bytes, not characters: "spam" becomes "4:spam".
void encode_string(std::string_view s, std::string& out) {
    out += std::to_string(s.size());
    out += ':';
    out += s;
}

struct Encoder {
    std::string& out;
    void operator()(int64_t i) const {
        out += 'i';
        out += std::to_string(i);
        out += 'e';
    }
    void operator()(const std::string& s) const { encode_string(s, out); }
    void operator()(const List& l) const {
        out += 'l';
        for (const auto& v : l) encode_to(v, out);
        out += 'e';
    }
    void operator()(const Dict& d) const {
        out += 'd';
        // Keys go out in the Dict's own iteration order; nothing is sorted here.
        for (const auto& [k, v] : d) {
            encode_string(k, out);
            encode_to(v, out);
        }
        out += 'e';
    }
    // Copied as is, with no length prefix or check, so the bytes must already be valid bencode.
    void operator()(const Raw& r) const { out += r.bytes; }
};

class Decoder {
public:
    explicit Decoder(std::string_view data) : data_(data) {}

    util::Result<Value> run() {
        auto v = value(0);
        if (!v) return v;
        // The input must hold exactly one value: "i1ei2e" fails at offset 3.
        if (pos_ != data_.size()) return fail("trailing data");
        return v;
    }

private:
    util::Error fail(std::string_view what) const {
        // Reports the cursor as it stands, so callers must leave pos_ where the error should
        // point.
        return util::Error(fmt::format("bencode: {} at offset {}", what, pos_));
    }

    bool at_end() const { return pos_ >= data_.size(); }
    // Has no bounds check; test at_end() first.
    char peek() const { return data_[pos_]; }

    // Digits up to the terminator, canonical form only.
    util::Result<int64_t> number(char terminator, bool allow_negative) {
        bool negative = false;
        if (!at_end() && peek() == '-') {
            if (!allow_negative) return fail("negative length");
            negative = true;
            ++pos_;
        }
        // Taken after the sign, so the digit count and the leading zero check ignore it: "-05" is
        // refused like "05".
        std::size_t start = pos_;
        uint64_t magnitude = 0;
        // A negative number may be one larger in magnitude, which admits INT64_MIN.
        const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX};
        while (!at_end() && peek() >= '0' && peek() <= '9') {
            auto d = static_cast<uint64_t>(peek() - '0');
            // Tested before the multiplication, so magnitude cannot pass the limit or wrap.
            if (magnitude > (limit - d) / 10) return fail("integer overflow");
            magnitude = magnitude * 10 + d;
            ++pos_;
        }
        std::size_t digits = pos_ - start;
        // Must precede the peek() below, which would otherwise read past the data.
        if (at_end()) return fail("unexpected end of data");
        if (digits == 0) return fail("expected digit");
        if (peek() != terminator) return fail("unexpected character");
        if (digits > 1 && data_[start] == '0') return fail("leading zero");
        if (negative && magnitude == 0) return fail("negative zero");
        ++pos_;
        // The magnitude 2^63 does not fit a positive int64_t, so INT64_MIN is returned without
        // negating.
        if (negative) return magnitude == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude);
        return static_cast<int64_t>(magnitude);
    }

    util::Result<std::string> string() {
        auto n = number(':', false);
        if (!n) return n.error();
        // Compares with the bytes left instead of adding to pos_, which could overflow. A huge
        // claimed length fails here, before any memory is allocated for it.
        if (static_cast<uint64_t>(*n) > data_.size() - pos_) return fail("string length beyond end of data");
        std::string s(data_.substr(pos_, static_cast<std::size_t>(*n)));
        pos_ += static_cast<std::size_t>(*n);
        return s;
    }

    util::Result<Value> value(int depth) {
        if (at_end()) return fail("unexpected end of data");
        char c = peek();
        if (c == 'i') {
            ++pos_;
            auto n = number('e', true);
            if (!n) return n.error();
            return Value(*n);
        }
        if (c >= '0' && c <= '9') {
            auto s = string();
            if (!s) return s.error();
            return Value(std::move(*s));
        }
        if (c != 'l' && c != 'd') return fail("unexpected character");
        // Bounds the recursion, and so the stack, on hostile nesting. Only lists and dictionaries
        // count; integers and strings are still read at the limit.
        if (depth >= kMaxDecodeDepth) return fail("nesting too deep");
        ++pos_;
        if (c == 'l') {
            List l;
            while (!at_end() && peek() != 'e') {
                auto v = value(depth + 1);
                if (!v) return v;
                l.push_back(std::move(*v));
            }
            if (at_end()) return fail("unexpected end of data");
            ++pos_;
            return Value(std::move(l));
        }
        Dict d;
        // Points at the key stored in d, as k is moved from. Dict must therefore keep its keys in
        // place while later entries are added.
        const std::string* previous = nullptr;
        while (!at_end() && peek() != 'e') {
            if (peek() < '0' || peek() > '9') return fail("dictionary key is not a string");
            std::size_t key_pos = pos_;
            auto k = string();
            if (!k) return k.error();
            if (previous != nullptr && !(*previous < *k)) {
                // Moves back so that the offset names the offending key: "d1:bi1e1:ai2ee" fails at
                // offset 7, where "1:a" starts.
                pos_ = key_pos;
                return fail(*previous == *k ? "duplicate dictionary key" : "dictionary keys out of order");
            }
            auto v = value(depth + 1);
            if (!v) return v;
            // Keys arrive in ascending order, so the end is the right hint for each insertion.
            auto it = d.emplace_hint(d.end(), std::move(*k), std::move(*v));
            previous = &it->first;
        }
        if (at_end()) return fail("unexpected end of data");
        ++pos_;
        return Value(std::move(d));
    }

    std::string_view data_;
    std::size_t pos_ = 0;
};

}  // namespace

void encode_to(const Value& v, std::string& out) { std::visit(Encoder{out}, v.storage()); }

std::string encode(const Value& v) {
    std::string out;
    encode_to(v, out);
    return out;
}

util::Result<Value> decode(std::string_view data) { return Decoder(data).run(); }

}  // namespace torrent
