// The request head as the server reads it (Beast's parser, 64 KiB head limit, the body left
// unread), then the target split the connection does before routing: absolute-form stripped,
// the path percent-decoded, the query split into values and pairs.
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "http/http.h"

namespace bhttp = boost::beast::http;

namespace {

void split_target(std::string_view t) {
    if (t.rfind("http://", 0) == 0 || t.rfind("https://", 0) == 0) {
        auto slash = t.find('/', t.find("//") + 2);
        t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
    auto q = t.find('?');
    std::string_view raw_path = t.substr(0, q);
    std::string_view raw_query = q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);

    if (auto path = http::unescape(raw_path, false)) {
        auto again = http::unescape(http::path_escape(*path), false);
        FUZZ_CHECK(again && *again == *path);
    }
    auto pairs = http::parse_query_pairs(raw_query);
    auto values = http::parse_query(raw_query);
    std::size_t counted = 0;
    for (const auto& [k, vs] : values) counted += vs.size();
    FUZZ_CHECK(counted == pairs.size());
    for (const auto& [k, v] : pairs) {
        auto key = http::unescape(http::query_escape(k), true);
        FUZZ_CHECK(key && *key == k);
        FUZZ_CHECK(values.count(k) == 1);
    }
    // Encoding the values and reading them back gives the same values.
    FUZZ_CHECK(http::parse_query(http::encode_query(values)) == values);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte sets how many bytes each read delivers, as a socket slices a request.
    const std::size_t slice = data[0] % 32 == 0 ? size : data[0] % 32;
    std::string_view input = fuzz::text(data + 1, size - 1);

    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(boost::none);
    parser.eager(false);

    std::string buffered;
    std::size_t fed = 0;
    boost::system::error_code ec;
    try {
        while (!parser.is_header_done()) {
            if (fed < input.size()) {
                buffered.append(input.substr(fed, slice));
                fed += std::min(slice, input.size() - fed);
            } else if (buffered.empty()) {
                break;
            }
            std::size_t used = parser.put(boost::asio::buffer(buffered.data(), buffered.size()), ec);
            buffered.erase(0, used);
            if (ec == bhttp::error::need_more) {
                if (fed >= input.size()) break;
                ec = {};
                continue;
            }
            if (ec || (used == 0 && fed >= input.size())) break;
        }
    } catch (const std::length_error&) {
        return 0;  // the server answers 431, as for header_limit
    }
    if (ec || !parser.is_header_done()) return 0;

    auto& msg = parser.get();
    std::string method(msg.method_string());
    std::string target(msg.target());
    split_target(target);
    for (const auto& f : msg) {
        std::string name(f.name_string());
        std::string value(f.value());
        FUZZ_CHECK(!name.empty());
    }
    if (!msg.chunked()) (void)parser.content_length();
    return 0;
}
