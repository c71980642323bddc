/*
 * Serves files held in memory as pairs of name and content. File finds a name by exact comparison;
 * ServeStatic maps a request path to one under static/, while PageHandler binds a fixed name when
 * the handler is made. Both set the type and length headers before the status and answer 404 when
 * the name is missing.
 */
#include "web/web.h"

#include <string>
#include <utility>
#include <vector>

namespace web {

// Generated at build time from the web/ folder.
const std::vector<std::pair<std::string_view, std::string_view>>& embedded_files();

namespace {
constexpr std::string_view kWebTorrentWorker = "webtorrent-sw.min.js";

std::string_view content_type_of(std::string_view name) {
    static const std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
        {".jpg", "image/jpeg"}, {".ico", "image/x-icon"}, {".txt", "text/plain; charset=utf-8"},
        {".woff2", "font/woff2"}, {".wasm", "application/wasm"}, {".map", "application/json"},
    };
    // The end of the name decides, case-sensitively: app.js.map matches .map, not .js, and an
    // unlisted ending falls through to the generic binary type.
    for (const auto& [ext, type] : types)
        if (name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext) return type;
    return "application/octet-stream";
}
}  // namespace

std::optional<std::string_view> File(std::string_view path) {
    for (const auto& [name, data] : embedded_files())
        if (name == path) return data;
    return std::nullopt;
}

void ServeStatic(http::ResponseWriter& w, http::Request& req) {
    std::string_view rel = req.path;
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    // Directories are not listed.
    if (rel.empty() || rel.back() == '/' || rel.find("..") != std::string_view::npos) {
        http::not_found(w, req);
        return;
    }
    // The prefix confines lookups to the static folder: /app.js becomes static/app.js, and a page
    // at the top of web/ cannot be reached here.
    auto data = File("static/" + std::string(rel));
    if (!data) {
        http::not_found(w, req);
        return;
    }
    w.header().set("Content-Type", std::string(content_type_of(rel)));
    w.header().set("Content-Length", std::to_string(data->size()));
    // The whole relative path is compared, so a worker of that name in a subfolder gets neither
    // header.
    if (rel == kWebTorrentWorker) {
        // The player's pages sit at the root, so the worker that streams torrent files into
        // them must control the whole origin; browsers also re-check a worker script each load.
        w.header().set("Service-Worker-Allowed", "/");
        w.header().set("Cache-Control", "no-cache");
    }
    w.write_header(200);
    w.write(*data);
}

http::SyncHandler PageHandler(std::string name) {
    // The closure owns the name and looks it up on each request.
    return [name = std::move(name)](http::ResponseWriter& w, http::Request&) {
        auto data = File(name);
        if (!data) {
            http::plain_error(w, "Page not found", 404);
            return;
        }
        w.header().set("Content-Type", "text/html");
        w.header().set("Content-Length", std::to_string(data->size()));
        w.write_header(200);
        w.write(*data);
    };
}

}  // namespace web
