// The API's error envelope and input checks, from the platform layer.
#pragma once

#include "http/api_errors.h"

namespace api {

using http::APIError;
using http::ErrFileNotFound;
using http::ErrInvalidFileHash;
using http::ErrInvalidRange;
using http::ErrMethodNotAllowed;
using http::validateFileHash;
using http::validateHTTPMethod;
using http::writeError;
using http::writeErrorResponse;

}  // namespace api
