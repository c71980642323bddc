/*
 * Encodes a JSON value and buffers it as a complete answer; both overloads share one template,
 * which sets Content-Type before write_header fixes the headers.
 */
#include "http/json_response.h"

namespace http {
namespace {

template <class J>
void write_any(ResponseWriter& w, int status, const J& v) {
    std::string body = json::encode(v);
    w.header().set("Content-Type", "application/json");
    w.write_header(status);
    w.write(body);
}

}  // namespace

void write_json(ResponseWriter& w, int status, const json::Value& v) { write_any(w, status, v); }
void write_json(ResponseWriter& w, int status, const json::Ordered& v) { write_any(w, status, v); }

}  // namespace http
