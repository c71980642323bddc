// Media type detection by file name and play-time estimates.
#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>

#include "streaming/media.h"

namespace streaming {

namespace {

// Changes ASCII letters only and ignores the locale, so the same name gives the same table key on
// every host.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowercase(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

using MimeTable = std::unordered_map<std::string, std::string>;

// Built-in entries win over the system files so that detection does not depend on the host
// (Debian maps ".ts" to a Qt translation type, for instance).
const MimeTable& builtin_types() {
    // Built on the first call; C++ makes the initialization of a local static thread-safe, and the
    // table is const afterwards.
    static const MimeTable kTable{
        {".3gp", "video/3gpp"},
        {".avi", "video/x-msvideo"},
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".flac", "audio/flac"},
        {".flv", "video/x-flv"},
        {".gif", "image/gif"},
        {".gz", "application/gzip"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/vnd.microsoft.icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".m3u8", "application/vnd.apple.mpegurl"},
        {".m4a", "audio/mp4"},
        {".m4v", "video/x-m4v"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".mkv", "video/x-matroska"},
        {".mov", "video/quicktime"},
        {".mp3", "audio/mpeg"},
        {".mp4", "video/mp4"},
        {".oga", "audio/ogg"},
        {".ogg", "audio/ogg"},
        {".ogv", "video/ogg"},
        {".opus", "audio/ogg"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".tar", "application/x-tar"},
        {".ts", "video/mp2t"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".wav", "audio/wav"},
        {".webm", "video/webm"},
        {".webp", "image/webp"},
        {".wmv", "video/x-ms-wmv"},
        {".xml", "text/xml; charset=utf-8"},
        {".zip", "application/zip"},
    };
    return kTable;
}

// "type ext ext ..." lines; '#' starts a comment.
void add_mime_types_file(MimeTable& table, const char* path) {
    // If the file cannot be opened, the first getline fails and the table stays as it was.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream fields(line);
        // One type may be followed by several extensions, each stored with a leading dot.
        // try_emplace keeps an entry that already exists, so the first source to name an extension
        // wins.
        std::string type, ext;
        if (!(fields >> type)) continue;
        while (fields >> ext) table.try_emplace("." + lowercase(ext), type);
    }
}

// shared-mime-info globs2: "weight:type:*.ext" lines; only plain extension globs are used.
void add_globs_file(MimeTable& table, const char* path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto a = line.find(':');
        // Carries npos over when there is no first colon, so the one test below covers lines with
        // either colon missing.
        const auto b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        // For "50:image/png:*.png" the type is "image/png", the glob "*.png" and the stored key
        // ".png".
        std::string type = line.substr(a + 1, b - a - 1);
        std::string glob = line.substr(b + 1);
        // Drops any further field after the glob.
        if (auto c = glob.find(':'); c != std::string::npos) glob.resize(c);
        if (glob.size() < 3 || glob.compare(0, 2, "*.") != 0) continue;
        // The search starts after the leading "*.", so only a wildcard in the extension itself
        // rules the glob out.
        if (glob.find_first_of("*?[", 2) != std::string::npos) continue;
        table.try_emplace(lowercase(glob.substr(1)), std::move(type));
    }
}

// The order of the calls sets the precedence: built-in entries, then mime.types, then globs2. The
// files are read once, on first use, so later changes on disk are not seen until the process
// restarts.
const MimeTable& mime_table() {
    static const MimeTable kTable = [] {
        // Works on a copy, so builtin_types() stays free of host entries for
        // extension_by_mime_type.
        MimeTable t = builtin_types();
        add_mime_types_file(t, "/etc/mime.types");
        add_globs_file(t, "/usr/share/mime/globs2");
        return t;
    }();
    return kTable;
}

// Compared with the result of file_extension, so entries must be lowercase and keep their dot.
constexpr std::array<std::string_view, 10> kVideoExtensions{".mp4", ".mkv",  ".avi", ".mov", ".wmv",
                                                            ".flv", ".webm", ".m4v", ".3gp", ".ts"};

}  // namespace

std::string file_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    const auto slash = name.rfind('/');
    // A dot before the last slash belongs to a directory: "v1.2/readme" has no extension.
    if (slash != std::string_view::npos && slash > dot) return {};
    return lowercase(name.substr(dot));
}

std::string mime_type_by_extension(std::string_view ext) {
    const auto& table = mime_table();
    if (auto it = table.find(lowercase(ext)); it != table.end()) return it->second;
    return {};
}

std::string extension_by_mime_type(std::string_view mime) {
    const auto base = [](std::string_view t) {
        // Without a ';' find gives npos and substr keeps the whole string. "Text/HTML ;
        // charset=utf-8" becomes "text/html".
        t = t.substr(0, t.find(';'));
        while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
        return lowercase(t);
    };
    const std::string want = base(mime);
    std::string best;
    if (want.empty()) return best;
    // An unordered_map has no fixed iteration order, so ties need a rule to give a stable answer:
    // the shorter extension first, then the alphabetically smaller. "text/html" gives ".htm", and
    // "audio/ogg" gives ".oga" over ".ogg".
    for (const auto& [ext, type] : builtin_types())
        if (base(type) == want &&
            (best.empty() || ext.size() < best.size() || (ext.size() == best.size() && ext < best)))
            best = ext;
    return best;
}

std::pair<bool, std::string> DetectMediaType(std::string_view file_name) {
    const std::string ext = file_extension(file_name);
    // The flag depends on this list alone, not on the MIME type found below.
    const bool video = std::find(kVideoExtensions.begin(), kVideoExtensions.end(), ext) != kVideoExtensions.end();
    std::string mime = ext.empty() ? std::string() : mime_type_by_extension(ext);
    if (mime.empty()) mime = video ? "video/mp4" : "application/octet-stream";
    return {video, std::move(mime)};
}

std::string stored_media_type(std::string_view file_name, std::string_view stored_type) {
    const std::string ext = file_extension(file_name);
    if (std::string by_name = ext.empty() ? std::string() : mime_type_by_extension(ext); !by_name.empty())
        return by_name;
    // Parameters are cut and case is folded for the comparison only; the stored type is returned
    // with both intact.
    const std::string stored = lowercase(stored_type.substr(0, stored_type.find(';')));
    if (!stored.empty() && stored != "application/octet-stream") return std::string(stored_type);
    return {};
}

double EstimateVideoDuration(int64_t file_size, std::string_view file_name) {
    const std::string ext = file_extension(file_name);
    // Bits per second, used for containers without a rate of their own below.
    double bitrate = 2000000;
    if (ext == ".webm")
        bitrate = 1000000;
    else if (ext == ".avi")
        bitrate = 1500000;
    else if (ext == ".mkv")
        bitrate = 3000000;
    // The cast comes before the multiplication, so a huge size cannot overflow int64_t. 10,000,000
    // bytes of ".mp4" give 80,000,000 / 2,000,000 = 40 seconds; the same size of ".webm" gives 80.
    const double seconds = static_cast<double>(file_size) * 8 / bitrate;
    // 1,000,000 bytes of ".mp4" would give 4 seconds and return 10, as does a size of zero.
    return seconds < 10.0 ? 10.0 : seconds;
}

}  // namespace streaming
