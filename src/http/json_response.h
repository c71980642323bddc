// JSON answers: Content-Type "application/json", the status, and the encoded body.
#pragma once

#include "http/http.h"
#include "json/json.h"

namespace http {

void write_json(ResponseWriter& w, int status, const json::Value& v);
void write_json(ResponseWriter& w, int status, const json::Ordered& v);

}  // namespace http
