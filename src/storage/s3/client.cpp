// S3 requests over libcurl: one reused easy handle per thread, SigV4 signing by curl.
#include "storage/s3/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <memory>
#include <thread>

#include "crypto/hash.h"
#include "storage/s3/xml.h"

namespace storage {
namespace {

// The handle of this thread: keeps its connections open between requests.
CURL* thread_handle() {
    struct Handle {
        CURL* h;
        Handle() {
            static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
            (void)init;
            h = curl_easy_init();
        }
        ~Handle() { curl_easy_cleanup(h); }
    };
    thread_local Handle handle;
    curl_easy_reset(handle.h);
    return handle.h;
}

struct Transfer {
    S3Client::Response* resp;
    char* sink;
    std::size_t sink_size;
    std::size_t written = 0;
    std::string_view body;
    std::size_t sent = 0;
};

size_t on_write(char* data, size_t, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->sink) {
        // A ranged answer longer than asked for (a server ignoring Range) is cut off.
        const std::size_t take = std::min(n, t->sink_size - t->written);
        std::copy_n(data, take, t->sink + t->written);
        t->written += take;
        return take == n || t->written == t->sink_size ? n : 0;
    }
    // Error answers and listings are small; a bounded body keeps a broken server from
    // filling memory.
    if (t->resp->body.size() + n > (16u << 20)) return 0;
    t->resp->body.append(data, n);
    return n;
}

size_t on_read(char* buf, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t take = std::min(size * n, t->body.size() - t->sent);
    std::copy_n(t->body.data() + t->sent, take, buf);
    t->sent += take;
    return take;
}

size_t on_header(char* data, size_t, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, n);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        // A new status line (after a 100 Continue or a redirect) starts a new header set.
        if (line.starts_with("HTTP/")) t->resp->headers.clear();
        return n;
    }
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    t->resp->headers.emplace_back(std::move(name), std::string(value));
    return n;
}

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

std::string encode(std::string_view s, bool keep_slash) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (unreserved(c) || (keep_slash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::string S3Client::EncodeKey(std::string_view key) { return encode(key, true); }
std::string S3Client::EncodeQuery(std::string_view value) { return encode(value, false); }

std::string S3Client::Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return {};
}

S3Client::S3Client(S3Options options)
    : options_(std::move(options)),
      userpwd_(options_.access_key + ":" + options_.secret_key),
      sigv4_("aws:amz:" + options_.region + ":s3") {
    while (!options_.endpoint.empty() && options_.endpoint.back() == '/') options_.endpoint.pop_back();
}

std::string S3Client::url(const Request& r) const {
    std::string u;
    if (options_.path_style) {
        u = options_.endpoint + "/" + EncodeKey(options_.bucket);
    } else {
        const auto scheme = options_.endpoint.find("://");
        const std::size_t host = scheme == std::string::npos ? 0 : scheme + 3;
        u = options_.endpoint.substr(0, host) + options_.bucket + "." + options_.endpoint.substr(host);
    }
    if (!r.key.empty()) u += "/" + EncodeKey(r.key);
    else if (!options_.path_style) u += "/";
    if (!r.query.empty()) u += "?" + r.query;
    return u;
}

util::Result<S3Client::Response> S3Client::once(const Request& r) {
    CURL* h = thread_handle();
    Response resp;
    Transfer t{&resp, r.sink, r.sink_size, 0, r.body, 0};
    const std::string target = url(r);
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4_.c_str());
    curl_easy_setopt(h, CURLOPT_USERPWD, userpwd_.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stall_timeout.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    // Curl signs every header of the list, so "Expect:" cannot be removed there; a zero wait
    // sends the body without waiting for "100 Continue".
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 0L);
    const std::string_view method = r.method;
    if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method == "PUT") {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    } else if (method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.empty() ? "" : r.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    } else if (method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method);
    }
    const std::string payload = "x-amz-content-sha256: " + r.payload_sha256;
    curl_slist* headers = curl_slist_append(nullptr, payload.c_str());
    for (const auto& line : r.headers) headers = curl_slist_append(headers, line.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    const CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK)
        return util::Error(std::string(r.method) + " " + target + ": " + curl_easy_strerror(rc));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    if (r.sink) resp.body.assign(std::to_string(t.written));
    return resp;
}

util::Result<S3Client::Response> S3Client::send(const Request& r) {
    auto wait = options_.backoff;
    for (int attempt = 1;; ++attempt) {
        auto resp = once(r);
        const bool retry = !resp || resp->status >= 500;
        if (!retry || attempt >= options_.attempts) return resp;
        std::this_thread::sleep_for(wait);
        wait *= 2;
    }
}

util::Error S3Client::failed(const char* what, const std::string& key, const Response& resp) {
    std::string code = s3xml::Value(resp.body, "Code").value_or("");
    return util::Error(std::string(what) + " " + key + ": HTTP " + std::to_string(resp.status) +
                       (code.empty() ? "" : " " + code));
}

util::Status S3Client::HeadBucket() {
    Request r;
    r.method = "HEAD";
    auto resp = send(r);
    if (!resp) return util::wrap("object store unreachable", resp.error());
    if (resp->status != 200) return failed("bucket", options_.bucket, *resp);
    return util::OK();
}

util::Status S3Client::Put(const std::string& key, std::string_view data, bool if_absent, std::string sha256_hex) {
    Request r;
    r.method = "PUT";
    r.key = key;
    r.body = data;
    r.payload_sha256 = sha256_hex.empty() ? crypto::sha256_hex(data) : std::move(sha256_hex);
    if (if_absent) r.headers.push_back("If-None-Match: *");
    auto resp = send(r);
    if (!resp) return resp.error();
    if (if_absent && resp->status == 412) return util::Error(util::Errc::exists, "object exists: " + key);
    if (resp->status == 400 && s3xml::Value(resp->body, "Code") == "XAmzContentSHA256Mismatch")
        return util::Error(util::Errc::invalid, failed("put", key, *resp).message());
    if (resp->status != 200) return failed("put", key, *resp);
    return util::OK();
}

util::Result<std::optional<int64_t>> S3Client::Head(const std::string& key) {
    Request r;
    r.method = "HEAD";
    r.key = key;
    auto resp = send(r);
    if (!resp) return resp.error();
    if (resp->status == 404) return std::optional<int64_t>{};
    if (resp->status != 200) return failed("head", key, *resp);
    const std::string len = resp->header("content-length");
    int64_t size = 0;
    if (auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), size); ec != std::errc() || size < 0)
        return util::Error("head " + key + ": no length in the answer");
    return std::optional<int64_t>(size);
}

util::Result<std::size_t> S3Client::GetRange(const std::string& key, int64_t offset, char* buf, std::size_t n) {
    if (n == 0) return std::size_t{0};
    Request r;
    r.key = key;
    r.headers.push_back("Range: bytes=" + std::to_string(offset) + "-" +
                        std::to_string(offset + static_cast<int64_t>(n) - 1));
    r.sink = buf;
    r.sink_size = n;
    auto resp = send(r);
    if (!resp) return resp.error();
    if (resp->status == 416) return std::size_t{0};
    if (resp->status != 206 && resp->status != 200) return failed("get", key, *resp);
    // A 200 answer is the whole object: only right when the range started at 0.
    if (resp->status == 200 && offset != 0) return util::Error("get " + key + ": range ignored by the store");
    return static_cast<std::size_t>(std::stoull(resp->body));
}

util::Result<bool> S3Client::Delete(const std::string& key) {
    // A DELETE answers 204 whether or not the object was there.
    auto there = Head(key);
    if (!there) return there.error();
    Request r;
    r.method = "DELETE";
    r.key = key;
    auto resp = send(r);
    if (!resp) return resp.error();
    if (resp->status != 204 && resp->status != 200 && resp->status != 404) return failed("delete", key, *resp);
    return there->has_value();
}

util::Status S3Client::Copy(const std::string& from, const std::string& to) {
    Request r;
    r.method = "PUT";
    r.key = to;
    r.headers.push_back("x-amz-copy-source: /" + EncodeKey(options_.bucket) + "/" + EncodeKey(from));
    auto resp = send(r);
    if (!resp) return resp.error();
    // A copy can fail after its 200 has been sent: the error is then in the body.
    if (resp->status != 200 || resp->body.find("<Error>") != std::string::npos) return failed("copy", to, *resp);
    return util::OK();
}

util::Status S3Client::List(const std::string& prefix, const std::function<bool(const S3Object&)>& f) {
    std::string token;
    for (;;) {
        Request r;
        r.query = (token.empty() ? "" : "continuation-token=" + EncodeQuery(token) + "&") +
                  "list-type=2&max-keys=1000&prefix=" + EncodeQuery(prefix);
        auto resp = send(r);
        if (!resp) return resp.error();
        if (resp->status != 200) return failed("list", prefix, *resp);
        auto page = s3xml::ObjectPage(resp->body);
        for (auto& e : page.entries)
            if (!f({std::move(e.key), e.size, e.modified})) return util::OK();
        if (!page.truncated || page.next.empty()) return util::OK();
        token = std::move(page.next);
    }
}

util::Result<std::string> S3Client::CreateMultipart(const std::string& key) {
    Request r;
    r.method = "POST";
    r.key = key;
    r.query = "uploads=";
    auto resp = send(r);
    if (!resp) return resp.error();
    auto id = s3xml::Value(resp->body, "UploadId");
    if (resp->status != 200 || !id) return failed("create multipart", key, *resp);
    return *id;
}

util::Result<std::string> S3Client::UploadPart(const std::string& key, const std::string& upload_id, int part,
                                               std::string_view data) {
    Request r;
    r.method = "PUT";
    r.key = key;
    r.query = "partNumber=" + std::to_string(part) + "&uploadId=" + EncodeQuery(upload_id);
    r.body = data;
    r.payload_sha256 = crypto::sha256_hex(data);
    auto resp = send(r);
    if (!resp) return resp.error();
    if (resp->status != 200) return failed("upload part", key, *resp);
    return resp->header("etag");
}

util::Status S3Client::CompleteMultipart(const std::string& key, const std::string& upload_id,
                                         const std::vector<std::string>& etags) {
    std::string xml = "<CompleteMultipartUpload>";
    for (std::size_t i = 0; i < etags.size(); ++i)
        xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + etags[i] + "</ETag></Part>";
    xml += "</CompleteMultipartUpload>";
    Request r;
    r.method = "POST";
    r.key = key;
    r.query = "uploadId=" + EncodeQuery(upload_id);
    r.body = xml;
    auto resp = send(r);
    if (!resp) return resp.error();
    if (resp->status != 200 || resp->body.find("<Error>") != std::string::npos)
        return failed("complete multipart", key, *resp);
    return util::OK();
}

util::Status S3Client::AbortMultipart(const std::string& key, const std::string& upload_id) {
    Request r;
    r.method = "DELETE";
    r.key = key;
    r.query = "uploadId=" + EncodeQuery(upload_id);
    auto resp = send(r);
    if (!resp) return resp.error();
    if (resp->status != 204 && resp->status != 200 && resp->status != 404) return failed("abort multipart", key, *resp);
    return util::OK();
}

util::Status S3Client::ListMultipart(const std::string& prefix,
                                     const std::function<bool(const S3Object&, const std::string&)>& f) {
    std::string key_marker, id_marker;
    for (;;) {
        Request r;
        r.query = (key_marker.empty() ? "" : "key-marker=" + EncodeQuery(key_marker) + "&") + "prefix=" +
                  EncodeQuery(prefix) + (id_marker.empty() ? "" : "&upload-id-marker=" + EncodeQuery(id_marker)) +
                  "&uploads=";
        auto resp = send(r);
        if (!resp) return resp.error();
        if (resp->status != 200) return failed("list multipart", prefix, *resp);
        auto page = s3xml::UploadPage(resp->body);
        for (auto& e : page.entries)
            if (!f({std::move(e.key), 0, e.modified}, e.upload_id)) return util::OK();
        if (!page.truncated || page.next.empty()) return util::OK();
        key_marker = std::move(page.next);
        id_marker = std::move(page.next_id);
    }
}

}  // namespace storage
