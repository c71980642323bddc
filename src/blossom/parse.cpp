/*
 * Turns two kinds of outside text into checked values: a configured size into bytes, and a request
 * path into the hash it names. Both functions keep no state and match the text in full, so
 * trailing characters are refused rather than skipped.
 */
#include "blossom/parse.h"

#include <cctype>

#include <string>

#include "http/http.h"

namespace blossom {

util::Result<int64_t> parseSize(std::string_view text) {
    if (text.empty()) return kDefaultMaxBlobSize;
    const auto invalid = [&] { return util::Error("invalid size format: " + std::string(text)); };
    std::size_t i = 0;
    int64_t number = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        const int64_t digit = text[i] - '0';
        // Tested before multiplying, since signed overflow is undefined: number * 10 + digit fits
        // exactly when number is at most (INT64_MAX - digit) / 10.
        if (number > (INT64_MAX - digit) / 10) return invalid();
        number = number * 10 + digit;
        ++i;
    }
    if (i == 0) return invalid();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::string_view unit = text.substr(i);
    if (unit.empty()) return invalid();
    int64_t scale = 0;
    if (http::iequals(unit, "B"))
        scale = 1;
    else if (http::iequals(unit, "K") || http::iequals(unit, "KB"))
        scale = int64_t{1} << 10;
    else if (http::iequals(unit, "M") || http::iequals(unit, "MB"))
        scale = int64_t{1} << 20;
    else if (http::iequals(unit, "G") || http::iequals(unit, "GB"))
        scale = int64_t{1} << 30;
    else
        return util::Error("unknown unit: " + std::string(unit));
    // The same guard for the unit: 50MB gives 50 * 1048576 = 52428800, while 8589934592G is one
    // past the limit and is refused.
    if (number > INT64_MAX / scale) return invalid();
    return number * scale;
}

std::optional<std::string> hash_from_path(std::string_view p) {
    if (p.size() < 64) return std::nullopt;
    for (std::size_t i = 0; i < 64; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(p[i]))) return std::nullopt;
    std::string_view ext = p.substr(64);
    if (!ext.empty()) {
        // The 17 counts the dot plus 16 characters. A second dot fails the check below, so .tar.gz
        // is refused.
        if (ext[0] != '.' || ext.size() < 2 || ext.size() > 17) return std::nullopt;
        for (char c : ext.substr(1))
            if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return std::string(p.substr(0, 64));
}

}  // namespace blossom
