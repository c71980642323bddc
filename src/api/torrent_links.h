// The links of one request's torrents, magnets and info answers (see upload/links.h).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "api/gateway.h"
#include "torrent/torrent.h"
#include "upload/links.h"

namespace api {

using upload::own_tracker_runs;
using upload::torrent_links;

// TorrentLinks at the link base of each request.
std::function<torrent::Links(const http::Request&, std::string_view)> request_links(std::shared_ptr<UploadGateway> g);

}  // namespace api
