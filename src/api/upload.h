// POST /api/upload: one multipart file part, streamed into the upload service as it arrives;
// an optional `access` field (public or private) before it sets who may read the file from
// its first byte on. The handler maps the service's outcome to an answer.
#pragma once

#include <memory>

#include "api/gateway.h"
#include "http/http.h"
#include "upload/service.h"

namespace api {

http::Handler UploadHandler(std::shared_ptr<UploadGateway> g);

using upload::reconstructTorrentFile;

}  // namespace api
