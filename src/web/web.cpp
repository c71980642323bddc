#include "web/web.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crypto/hash.h"
#include "http/content_headers.h"

namespace web {

// Generated at build time from the web/ folder.
const std::vector<std::pair<std::string_view, std::string_view>>& embedded_files();

namespace {
constexpr std::string_view kWebTorrentWorker = "webtorrent-sw.min.js";
constexpr std::size_t kVersionDigits = 16;

// The version of every embedded file: the first hex digits of its SHA-256, the same value the
// build writes into "?v=" links (cmake/embed_web.cmake).
const std::unordered_map<std::string_view, std::string>& versions() {
    static const auto kTable = [] {
        std::unordered_map<std::string_view, std::string> t;
        for (const auto& [name, data] : embedded_files())
            t.emplace(name, crypto::sha256_hex(data).substr(0, kVersionDigits));
        return t;
    }();
    return kTable;
}

// ETag and Cache-Control of an embedded file; true when If-None-Match names it and the
// answer is a 304, already sent. A request naming the file's current version may keep it for
// good; everything else is checked again at each use.
bool cache_headers(http::ResponseWriter& w, const http::Request& req, std::string_view name) {
    const std::string& version = versions().at(name);
    const std::string etag = "\"" + version + "\"";
    auto& h = w.header();
    h.set("ETag", etag);
    h.set("Cache-Control", req.query_value("v") == version ? "public, max-age=31536000, immutable" : "no-cache");
    const std::string inm = req.headers.get("If-None-Match");
    if (inm.empty() || !http::etag_list_matches(inm, etag)) return false;
    w.write_header(304);
    return true;
}

std::string_view content_type_of(std::string_view name) {
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
        {".map", "application/json"},
    };
    for (const auto& [ext, type] : kTypes)
        if (name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext) return type;
    return "application/octet-stream";
}
}  // namespace

std::optional<std::string_view> file(std::string_view path) {
    for (const auto& [name, data] : embedded_files())
        if (name == path) return data;
    return std::nullopt;
}

void serve_static(http::ResponseWriter& w, http::Request& req) {
    std::string_view rel = req.path;
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    // Directories are not listed.
    if (rel.empty() || rel.back() == '/' || rel.find("..") != std::string_view::npos) {
        http::not_found(w, req);
        return;
    }
    const std::string name = "static/" + std::string(rel);
    auto data = file(name);
    if (!data) {
        http::not_found(w, req);
        return;
    }
    w.header().set("Content-Type", std::string(content_type_of(rel)));
    if (cache_headers(w, req, name)) return;
    w.header().set("Content-Length", std::to_string(data->size()));
    if (rel == kWebTorrentWorker) {
        // The player's pages sit at the root, so the worker that streams torrent files into
        // them must control the whole origin; browsers also re-check a worker script each load.
        w.header().set("Service-Worker-Allowed", "/");
        w.header().set("Cache-Control", "no-cache");
    }
    w.write_header(200);
    w.write(*data);
}

http::SyncHandler page_handler(std::string name) {
    return [name = std::move(name)](http::ResponseWriter& w, http::Request& req) {
        auto data = file(name);
        if (!data) {
            http::plain_error(w, "Page not found", 404);
            return;
        }
        w.header().set("Content-Type", "text/html; charset=utf-8");
        if (cache_headers(w, req, name)) return;
        w.header().set("Content-Length", std::to_string(data->size()));
        w.write_header(200);
        w.write(*data);
    };
}

}  // namespace web
