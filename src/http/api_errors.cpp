/*
 * Builds the JSON error bodies and checks a request's hash and method. The other two writers end
 * in writeErrorResponse, which sets the layout; the validators only return a Status and leave the
 * answer to their caller.
 */
#include "http/api_errors.h"

#include "http/json_response.h"
#include "json/json.h"

namespace http {

const APIError ErrFileNotFound{404, "File not found", "", "not_found_error"};
const APIError ErrInvalidFileHash{400, "Invalid file hash format", "", "validation_error"};
const APIError ErrInvalidRange{416, "Invalid range request", "", "invalid_range_error"};
const APIError ErrMethodNotAllowed{405, "Method not allowed", "", "validation_error"};

// err.Code serves as both the HTTP status and the code in the body, so the two cannot disagree.
void writeErrorResponse(ResponseWriter& w, const APIError& err, std::string_view details) {
    json::Ordered e;
    e["code"] = err.Code;
    e["message"] = err.Message;
    std::string d = details.empty() ? err.Details : std::string(details);
    if (!d.empty()) e["details"] = d;
    e["type"] = err.Type;
    json::Ordered body;
    body["error"] = std::move(e);
    body["success"] = false;
    write_json(w, err.Code, body);
}

void writeError(ResponseWriter& w, int code, std::string message, std::string_view details, std::string type) {
    writeErrorResponse(w, APIError{code, std::move(message), "", std::move(type)}, details);
}

void write_unavailable(ResponseWriter& w, std::string message, std::string_view details) {
    // Set before writeError, which writes the response.
    w.header().set("Retry-After", "5");
    writeError(w, 503, std::move(message), details, "service_unavailable");
}

util::Status validateFileHash(std::string_view hash) {
    if (hash.empty()) return util::Error("file hash is required");
    if (hash.size() != 64) return util::Error("file hash must be 64 characters long");
    // Both letter cases pass and the text is not normalized, so one hash can arrive in two
    // spellings.
    for (char c : hash)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return util::Error("file hash must contain only hexadecimal characters");
    return util::ok();
}

// The list grows while the loop looks for a match and is complete only on failure: POST against
// GET and PUT ends in "expected one of: GET, PUT".
util::Status validateHTTPMethod(const Request& req, std::initializer_list<std::string_view> allowed) {
    std::string list;
    for (auto m : allowed) {
        if (req.method == m || (req.method == "HEAD" && m == "GET")) return util::ok();
        if (!list.empty()) list += ", ";
        list += m;
    }
    return util::Error("method " + req.method + " not allowed, expected one of: " + list);
}

}  // namespace http
