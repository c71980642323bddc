/*
 * Returns a function that keeps the gateway alive and works out the link base anew for each
 * request.
 */
#include "api/torrent_links.h"

namespace api {

std::function<torrent::Links(const http::Request&, std::string_view)> request_links(std::shared_ptr<UploadGateway> g) {
    return [g = std::move(g)](const http::Request& req, std::string_view hash) {
        return torrent_links(*g, g->public_url_for(req), hash);
    };
}

}  // namespace api
