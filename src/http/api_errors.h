// The JSON error envelope every API answers errors with, and the input checks whose failures
// it reports.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "http/http.h"
#include "util/result.h"

namespace http {

struct APIError {
    int Code = 0;
    std::string Message;
    std::string Details;
    std::string Type;
};

extern const APIError ErrFileNotFound;
extern const APIError ErrInvalidFileHash;
extern const APIError ErrInvalidRange;
extern const APIError ErrMethodNotAllowed;

// {"error":{"code","message","details" (left out when empty),"type"},"success":false}
// with the status of the error's code. details replaces the error's own when not empty.
void writeErrorResponse(ResponseWriter& w, const APIError& err, std::string_view details);
void writeError(ResponseWriter& w, int code, std::string message, std::string_view details, std::string type);
// A service the request needs cannot be reached: 503 of type "service_unavailable" with
// Retry-After, so the client tries again later.
void write_unavailable(ResponseWriter& w, std::string message, std::string_view details);

util::Status validateFileHash(std::string_view hash);
// HEAD passes wherever GET is allowed.
util::Status validateHTTPMethod(const Request& req, std::initializer_list<std::string_view> allowed);

}  // namespace http
