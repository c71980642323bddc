#include "api/torrent_links.h"

namespace api {

std::function<torrent::Links(const http::Request&, std::string_view)> RequestLinks(std::shared_ptr<UploadGateway> g) {
    return [g = std::move(g)](const http::Request& req, std::string_view hash) {
        return TorrentLinks(*g, g->PublicURLFor(req), hash);
    };
}

}  // namespace api
