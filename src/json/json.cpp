#include "json/json.h"

namespace json {
namespace {

// '<', '>' and '&' can only occur inside strings in encoded JSON, so escaping them in the
// encoded text is the same as escaping them in every string.
std::string finish(std::string s) {
    std::string out;
    out.reserve(s.size() + 1);
    for (char c : s) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += c;
        }
    }
    out += '\n';
    return out;
}

template <class J>
std::string encode_any(const J& v) {
    return finish(v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

}  // namespace

std::string encode(const Value& v) { return encode_any(v); }
std::string encode(const Ordered& v) { return encode_any(v); }

util::Result<Value> parse(std::string_view text) {
    Value v = Value::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return util::Error("invalid JSON");
    return v;
}

}  // namespace json
