/*
 * Turns the raw header block of one form part into its headers, field name and filename. The block
 * is cut at each CRLF, and the Content-Disposition value then goes through the parameter parser,
 * whose map decides whether the part counts as a file. No state is kept between calls; a malformed
 * line ends the parse with an error.
 */
#include "http/multipart_headers.h"
#include "util/strings.h"

namespace http {
namespace {

// Browsers on Windows may send the whole client-side path; only its last element names the
// file, and "." or ".." name none.
std::string base_name(std::string_view name) {
    // Both separators count, so `C:\dir\a.txt` gives `a.txt`; a name that ends in one gives an
    // empty string.
    auto slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name = name.substr(slash + 1);
    if (name == "." || name == "..") return "";
    return std::string(name);
}

}  // namespace

std::map<std::string, std::string> parse_header_params(std::string_view v) {
    std::map<std::string, std::string> out;
    auto semi = v.find(';');
    // Without a semicolon semi is npos and substr takes the whole value, so the empty key exists
    // even for an empty value.
    out[""] = util::ascii_lower(util::trim_blanks(v.substr(0, semi)));
    if (semi == std::string_view::npos) return out;
    std::size_t i = semi + 1;
    while (i < v.size()) {
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ';')) ++i;
        std::size_t eq = v.find('=', i);
        if (eq == std::string_view::npos) break;
        std::string key = util::ascii_lower(util::trim_blanks(v.substr(i, eq - i)));
        i = eq + 1;
        std::string val;
        if (i < v.size() && v[i] == '"') {
            ++i;
            while (i < v.size() && v[i] != '"') {
                // Browsers sending a Windows path do not escape its backslashes, so a
                // backslash escapes only a quote or a backslash and is kept before anything else.
                if (v[i] == '\\' && i + 1 < v.size() && (v[i + 1] == '"' || v[i + 1] == '\\')) ++i;
                val += v[i++];
            }
            // Steps past the closing quote; when that quote is missing, i goes beyond the end and
            // the outer loop stops.
            ++i;
        } else {
            std::size_t end = v.find(';', i);
            if (end == std::string_view::npos) end = v.size();
            val = std::string(util::trim_blanks(v.substr(i, end - i)));
            i = end;
        }
        // Assigning here and filling only absent keys below lets the extended form win in either
        // order. A value without two apostrophes, or one that does not decode, leaves the plain
        // parameter in force.
        if (key.size() > 1 && key.back() == '*') {
            key.pop_back();
            auto q1 = val.find('\'');
            auto q2 = q1 == std::string::npos ? q1 : val.find('\'', q1 + 1);
            if (q2 != std::string::npos)
                if (auto dec = unescape(std::string_view(val).substr(q2 + 1), false)) out[key] = std::move(*dec);
            continue;
        }
        if (!out.count(key)) out[key] = std::move(val);
    }
    return out;
}

util::Result<MultipartPartHead> parse_part_headers(std::string_view block) {
    MultipartPartHead head;
    for (;;) {
        auto eol = block.find("\r\n");
        if (eol == std::string_view::npos) return util::Error("multipart: part header block not terminated");
        std::string_view line = block.substr(0, eol);
        block.remove_prefix(eol + 2);
        if (line.empty()) break;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return util::Error("multipart: malformed MIME header line");
        std::string_view name = util::trim_blanks(line.substr(0, colon));
        if (name.empty()) return util::Error("multipart: malformed MIME header line");
        head.headers.add(std::string(name), std::string(util::trim_blanks(line.substr(colon + 1))));
    }
    if (!block.empty()) return util::Error("multipart: bytes after the part header block");
    auto params = parse_header_params(head.headers.get("Content-Disposition"));
    if (params[""] == "form-data") {
        head.field = params["name"];
        // Looked up with find, since operator[] would insert the key and an absent filename could
        // not be told from an empty one.
        if (auto it = params.find("filename"); it != params.end()) {
            head.is_file = true;
            head.filename = base_name(it->second);
        }
    }
    return head;
}

}  // namespace http
