// S3 requests over libcurl: one reused easy handle per thread, SigV4 signing by curl.
#include "storage/s3/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <thread>

#include "crypto/hash.h"
#include "storage/s3/xml.h"

namespace storage {
namespace {

// The handle of this thread: keeps its connections open between requests.
CURL* thread_handle() {
    // Its lifetime is the thread's: the constructor runs on a thread's first request, and the
    // destructor closes the thread's connections when it ends.
    struct Handle {
        CURL* h;
        Handle() {
            // A function-local static is initialised once even when several threads arrive
            // together, and the others wait, so curl's global set-up is complete before any easy
            // handle is made.
            static const CURLcode kInit = curl_global_init(CURL_GLOBAL_DEFAULT);
            (void)kInit;
            h = curl_easy_init();
        }
        ~Handle() { curl_easy_cleanup(h); }
    };
    thread_local Handle handle;
    // A reset drops every option of the previous request, among them pointers to its Transfer and
    // header list, which no longer exist, but keeps live connections for reuse.
    curl_easy_reset(handle.h);
    return handle.h;
}

// State of one attempt, handed to the curl callbacks through their user pointer. once makes a new
// one each time, so a retry starts again with nothing written or sent. body and sink are borrowed
// and must stay valid until the transfer ends.
struct Transfer {
    S3Client::Response* resp;
    char* sink;
    std::size_t sink_size;
    std::size_t written = 0;
    std::string_view body;
    std::size_t sent = 0;
};

// Curl passes 1 as the second argument, so n alone is the byte count. Returning any other count
// than n makes curl end the transfer with a write error.
size_t on_write(char* data, size_t, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->sink) {
        // A ranged answer longer than asked for (a server ignoring Range) is cut off.
        const std::size_t take = std::min(n, t->sink_size - t->written);
        std::copy_n(data, take, t->sink + t->written);
        t->written += take;
        // Bytes beyond the sink are reported as consumed, so a full sink does not turn into a
        // write error. With a sink of 100 bytes, 90 of them written, and 30 arriving, 10 are
        // copied and 30 returned.
        return take == n || t->written == t->sink_size ? n : 0;
    }
    // Error answers and listings are small; a bounded body keeps a broken server from
    // filling memory.
    if (t->resp->body.size() + n > (16u << 20)) return 0;
    // The limit of 16 MiB is tested before appending, so the body never grows past it. The 0
    // returned above makes the transfer fail, which once reports as unavailable and send then
    // retries.
    t->resp->body.append(data, n);
    return n;
}

// Copies the next piece of the body into curl's buffer, which holds size * n bytes. A body of
// 100000 bytes read through a 65536 byte buffer goes out as 65536, then 34464; a return of 0 means
// the end.
size_t on_read(char* buf, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t take = std::min(size * n, t->body.size() - t->sent);
    std::copy_n(t->body.data() + t->sent, take, buf);
    t->sent += take;
    return take;
}

size_t on_header(char* data, size_t, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // The line is not null-terminated, so its length has to come from n.
    std::string_view line(data, n);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        // A new status line (after a 100 Continue or a redirect) starts a new header set.
        if (line.starts_with("HTTP/")) t->resp->headers.clear();
        // The blank line that closes a header set has no colon either and is passed over here.
        return n;
    }
    std::string name(line.substr(0, colon));
    // Lower-case names let Response::header compare exactly. The unsigned char parameter matters:
    // tolower is undefined for negative values.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
    // Repeated headers stay separate entries in the order received. Quotes belong to the value, so
    // an ETag keeps its own.
    t->resp->headers.emplace_back(std::move(name), std::string(value));
    return n;
}

// The unreserved characters of RFC 3986, which SigV4 requires to stay unencoded.
bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. "a b/c" gives
// "a%20b/c" with keep_slash and "a%20b%2Fc" without it. The hex digits must be upper-case, since
// the signature covers the encoded text.
std::string encode(std::string_view s, bool keep_slash) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (unreserved(c) || (keep_slash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high four bits come first: '/' is 0x2F, giving "2" and then "F". c is unsigned,
            // so both indexes stay within 0 to 15.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::string S3Client::encode_key(std::string_view key) { return encode(key, true); }
std::string S3Client::encode_query(std::string_view value) { return encode(value, false); }

// The name must be given in lower case. The first match wins, and a missing header looks the same
// as one with an empty value.
std::string S3Client::Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return {};
}

// The options are moved into options_ first, and the two strings are built from the member, not
// the emptied parameter; this relies on options_ being declared before them. Trailing slashes are
// removed from the endpoint so that url can append "/" and the bucket without doubling the slash.
S3Client::S3Client(S3Options options)
    : options_(std::move(options)), userpwd_(options_.access_key + ":" + options_.secret_key),
      sigv4_("aws:amz:" + options_.region + ":s3") {
    while (!options_.endpoint.empty() && options_.endpoint.back() == '/') options_.endpoint.pop_back();
}

// Builds the canonical request, hashes it into the string to sign, and signs that with a key
// derived from the secret, day, region and service. The store repeats the same steps on what it
// receives, so each input must match the bytes sent.
std::string S3Client::sig_v4_authorization(const SigV4Input& in, std::string_view access_key,
                                           std::string_view secret_key, std::string_view region) {
    std::vector<std::pair<std::string, std::string>> headers = in.headers;
    headers.emplace_back("host", std::string(in.host));
    headers.emplace_back("x-amz-content-sha256", std::string(in.payload_sha256));
    headers.emplace_back("x-amz-date", std::string(in.amz_date));
    // Sorting must follow the three additions above. Pairs compare by name first, and a name sorts
    // before a longer one it begins: x-amz-copy-source comes before x-amz-copy-source-range.
    std::sort(headers.begin(), headers.end());
    std::string canonical_headers, signed_names;
    for (const auto& [name, value] : headers) {
        canonical_headers += name + ":" + value + "\n";
        signed_names += (signed_names.empty() ? "" : ";") + name;
    }
    // Each canonical header already ends in a newline, so the one added after them makes the blank
    // line the format demands before the signed names.
    const std::string canonical = std::string(in.method) + "\n" + std::string(in.path) + "\n" + std::string(in.query) +
                                  "\n" + canonical_headers + "\n" + signed_names + "\n" +
                                  std::string(in.payload_sha256);
    // The first eight characters of the timestamp, YYYYMMDD. Scope and key must use the same day
    // as x-amz-date, so it is cut from that value instead of read from the clock again.
    const std::string day(in.amz_date.substr(0, 8));
    const std::string scope = day + "/" + std::string(region) + "/s3/aws4_request";
    const std::string to_sign =
        "AWS4-HMAC-SHA256\n" + std::string(in.amz_date) + "\n" + scope + "\n" + crypto::sha256_hex(canonical);
    // Each HMAC result is the key of the next step, in this fixed order. Only the final signature
    // is turned into hex.
    std::string key = crypto::hmac_sha256("AWS4" + std::string(secret_key), day);
    key = crypto::hmac_sha256(key, region);
    key = crypto::hmac_sha256(key, "s3");
    key = crypto::hmac_sha256(key, "aws4_request");
    return "AWS4-HMAC-SHA256 Credential=" + std::string(access_key) + "/" + scope + ", SignedHeaders=" + signed_names +
           ", Signature=" + crypto::to_hex(crypto::hmac_sha256(key, to_sign));
}

// Returns the header lines to send, with a signature over the same values. It runs once per
// attempt, so a retry carries a fresh time and signature.
std::vector<std::string> S3Client::signed_here(const Request& r) const {
    const auto scheme = options_.endpoint.find("://");
    std::string host = options_.endpoint.substr(scheme == std::string::npos ? 0 : scheme + 3);
    host = host.substr(0, host.find('/'));
    std::string path;
    if (options_.path_style)
        path = "/" + encode_key(options_.bucket);
    else
        host = options_.bucket + "." + host;
    // The signature covers this path, and url builds the one that is sent. For a request with a
    // key the two must agree byte for byte, so a change to one needs the same change in the other.
    path += "/" + encode_key(r.key);
    char date[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // The timestamp is in UTC, as its closing Z says. gmtime_r fills a local struct, so threads
    // signing at once do not share a buffer.
    gmtime_r(&now, &tm);
    std::strftime(date, sizeof date, "%Y%m%dT%H%M%SZ", &tm);
    // Apart from headers, the fields are views into r and the locals above, which must stay alive
    // and unchanged until the signature is made.
    SigV4Input in{.method = r.method,
                  .host = host,
                  .path = path,
                  .query = r.query,
                  .headers = {},
                  .payload_sha256 = r.payload_sha256,
                  .amz_date = date};
    // Host is sent explicitly so that the value on the wire is the one signed. The payload hash is
    // signed too but missing from these lines, because once adds it to every request.
    std::vector<std::string> lines{"Host: " + host, "x-amz-date: " + std::string(date)};
    for (const auto& line : r.headers) {
        const auto colon = line.find(':');
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // The signed form has a lower-case name and no leading spaces in the value, while the line
        // itself goes out as given; header names are case-insensitive in HTTP.
        in.headers.emplace_back(std::move(name), std::move(value));
        lines.push_back(line);
    }
    lines.push_back("Authorization: " +
                    sig_v4_authorization(in, options_.access_key, options_.secret_key, options_.region));
    return lines;
}

std::string S3Client::url(const Request& r) const {
    std::string u;
    if (options_.path_style) {
        u = options_.endpoint + "/" + encode_key(options_.bucket);
    } else {
        const auto scheme = options_.endpoint.find("://");
        const std::size_t host = scheme == std::string::npos ? 0 : scheme + 3;
        u = options_.endpoint.substr(0, host) + options_.bucket + "." + options_.endpoint.substr(host);
    }
    // An empty key addresses the bucket: path style ends at its name, while the other form still
    // needs "/" as its path.
    if (!r.key.empty())
        u += "/" + encode_key(r.key);
    else if (!options_.path_style)
        u += "/";
    if (!r.query.empty()) u += "?" + r.query;
    return u;
}

// Makes a single attempt. Any HTTP status counts as a result here, and an Error means curl did not
// complete the transfer, so callers still have to check status.
util::Result<S3Client::Response> S3Client::once(const Request& r) {
    CURL* h = thread_handle();
    Response resp;
    Transfer t{&resp, r.sink, r.sink_size, 0, r.body, 0};
    const std::string target = url(r);
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    // Dots are not escaped by encode_key, so without this curl would shorten a key such as
    // "a/../b" to "b" and address another object.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    // A request signed here brings its own Authorization line, so curl gets neither a signing
    // option nor credentials.
    if (!r.sign_here) {
        curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4_.c_str());
        curl_easy_setopt(h, CURLOPT_USERPWD, userpwd_.c_str());
    }
    // Keeps curl from using signals for its timeouts, which would be unsafe with requests running
    // on several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    // Fails a transfer that stays below one byte per second for the stall time. No total time
    // limit is set, so a large transfer may take as long as it needs while bytes move.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stall_timeout.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    // Curl signs every header of the list, so "Expect:" cannot be removed there; a zero wait
    // sends the body without waiting for "100 Continue".
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 0L);
    // method is a C string, so comparing it directly would compare pointers; the view compares the
    // text.
    const std::string_view method = r.method;
    if (method == "HEAD") {
        // Without this curl would wait for the body that Content-Length announces, which a HEAD
        // answer never has.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method == "PUT") {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        // A known size makes curl send Content-Length instead of chunked encoding. It is 0 for
        // server-side copies, which are PUTs without a body.
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    } else if (method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // Curl does not copy these bytes, so the body must outlive the transfer. An empty view may
        // hold a null pointer, which would make curl ask a read callback for data, hence the empty
        // literal.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.empty() ? "" : r.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    } else if (method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method);
    }
    const std::string payload = "x-amz-content-sha256: " + r.payload_sha256;
    // curl_slist_append copies each string, so the lines made in the loop below may be
    // temporaries.
    curl_slist* headers = curl_slist_append(nullptr, payload.c_str());
    for (const auto& line : r.sign_here ? signed_here(r) : r.headers)
        headers = curl_slist_append(headers, line.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    const CURLcode rc = curl_easy_perform(h);
    // The handle refers to the list during the transfer, so it is freed only afterwards. The stale
    // pointer left in the handle is cleared by the reset in thread_handle before the next use.
    curl_slist_free_all(headers);
    if (rc != CURLE_OK)
        return util::Error(util::Errc::unavailable,
                           std::string(r.method) + " " + target + ": " + curl_easy_strerror(rc));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    // With a sink the body field carries the number of bytes written, as decimal text, which
    // get_range parses.
    if (r.sink) resp.body.assign(std::to_string(t.written));
    return resp;
}

// With 4 attempts and a back-off of 100 ms the calling thread sleeps 100, 200 and 400 ms between
// them. The last outcome is returned as it is, so a 5xx can still reach the caller as a Response.
// Other statuses, 4xx included, are returned at once.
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

// Adds the store's error code when the body has one, as in "put a/b: HTTP 403 AccessDenied". HEAD
// answers and ranged reads leave no error text in the body, so only the status appears.
util::Error S3Client::failed(const char* what, const std::string& key, const Response& resp) {
    std::string code = s3xml::Value(resp.body, "Code").value_or("");
    return util::Error(std::string(what) + " " + key + ": HTTP " + std::to_string(resp.status) +
                       (code.empty() ? "" : " " + code));
}

util::Status S3Client::head_bucket() {
    Request r;
    // With no key set, the request goes to the bucket itself.
    r.method = "HEAD";
    auto resp = send(r);
    if (!resp) return util::wrap("object store unreachable", resp.error());
    if (resp->status != 200) return failed("bucket", options_.bucket, *resp);
    return util::ok();
}

util::Status S3Client::Put(const std::string& key, std::string_view data, bool if_absent, std::string sha256_hex) {
    Request r;
    r.method = "PUT";
    r.key = key;
    r.body = data;
    // A caller that already knows the hash saves a second pass over the data. The value is sent as
    // x-amz-content-sha256, which the store compares with the bytes it receives.
    r.payload_sha256 = sha256_hex.empty() ? crypto::sha256_hex(data) : std::move(sha256_hex);
    if (if_absent) r.headers.push_back("If-None-Match: *");
    auto resp = send(r);
    if (!resp) return resp.error();
    if (if_absent && resp->status == 412) return util::Error(util::Errc::exists, "object exists: " + key);
    // Keeps the text from failed but gives it the code invalid, so that callers can tell a
    // checksum mismatch from other failures, as S3Staged::publish does.
    if (resp->status == 400 && s3xml::Value(resp->body, "Code") == "XAmzContentSHA256Mismatch")
        return util::Error(util::Errc::invalid, failed("put", key, *resp).message());
    if (resp->status != 200) return failed("put", key, *resp);
    return util::ok();
}

util::Result<std::optional<int64_t>> S3Client::head(const std::string& key) {
    Request r;
    r.method = "HEAD";
    r.key = key;
    auto resp = send(r);
    if (!resp) return resp.error();
    // A missing object is a normal result, not an error; remove and the content store rely on the
    // difference.
    if (resp->status == 404) return std::optional<int64_t>{};
    if (resp->status != 200) return failed("head", key, *resp);
    const std::string len = resp->header("content-length");
    int64_t size = 0;
    // A missing header gives an empty string, which from_chars rejects, so an unknown size is
    // never reported as 0. A real length of 0 is accepted.
    if (auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), size); ec != std::errc() || size < 0)
        return util::Error("head " + key + ": no length in the answer");
    return std::optional<int64_t>(size);
}

util::Result<std::size_t> S3Client::get_range(const std::string& key, int64_t offset, char* buf, std::size_t n) {
    // An empty range cannot be written in the header: offset 100 with n 0 would ask for bytes
    // 100-99.
    if (n == 0) return std::size_t{0};
    Request r;
    r.key = key;
    // Both ends are inclusive: offset 100 and n 50 ask for bytes=100-149. If the object has 120
    // bytes, 20 arrive and 20 is returned.
    r.headers.push_back("Range: bytes=" + std::to_string(offset) + "-" +
                        std::to_string(offset + static_cast<int64_t>(n) - 1));
    // The answer is written here whatever its status, so buf has meaning only on success and only
    // up to the returned count.
    r.sink = buf;
    r.sink_size = n;
    auto resp = send(r);
    if (!resp) return resp.error();
    // The store answers 416 when the range starts at or past the end, which is reported as nothing
    // read.
    if (resp->status == 416) return std::size_t{0};
    if (resp->status != 206 && resp->status != 200) return failed("get", key, *resp);
    // A 200 answer is the whole object: only right when the range started at 0.
    if (resp->status == 200 && offset != 0) return util::Error("get " + key + ": range ignored by the store");
    return static_cast<std::size_t>(std::stoull(resp->body));
}

util::Result<bool> S3Client::remove(const std::string& key) {
    // A DELETE answers 204 whether or not the object was there.
    auto there = head(key);
    if (!there) return there.error();
    Request r;
    r.method = "DELETE";
    r.key = key;
    auto resp = send(r);
    if (!resp) return resp.error();
    if (resp->status != 204 && resp->status != 200 && resp->status != 404) return failed("delete", key, *resp);
    // The result is what head saw before the DELETE, and a 404 to the DELETE does not change it.
    return there->has_value();
}

util::Status S3Client::copy(const std::string& from, const std::string& to) {
    Request r;
    r.method = "PUT";
    r.key = to;
    r.headers.push_back(copy_source(from));
    auto resp = send(r);
    if (!resp) return resp.error();
    // A copy can fail after its 200 has been sent: the error is then in the body.
    if (resp->status != 200 || resp->body.find("<Error>") != std::string::npos) return failed("copy", to, *resp);
    return util::ok();
}

// The source names its bucket in both addressing styles, and the key is encoded as in a path: "x
// y" in bucket "b" gives "/b/x%20y".
std::string S3Client::copy_source(const std::string& from) const {
    return "x-amz-copy-source: /" + encode_key(options_.bucket) + "/" + encode_key(from);
}

// A size of 25 with parts of 10 copies bytes 0-9, 10-19 and 20-24, one after the other. Sizes of
// zero or less are refused before an upload is created, as it would have no parts.
util::Status S3Client::copy_in_parts(const std::string& from, const std::string& to, int64_t size, int64_t part_size) {
    if (size <= 0 || part_size <= 0) return util::Error(util::Errc::invalid, "copy " + to + ": nothing to copy");
    auto id = create_multipart(to);
    if (!id) return id.error();
    std::vector<std::string> etags;
    for (int64_t first = 0; first < size; first += part_size) {
        const int64_t last = std::min(size, first + part_size) - 1;
        // The number of ETags gathered so far gives the part number, starting at 1.
        // complete_multipart numbers them by position again, so they must stay in this order.
        auto etag = upload_part_copy(to, *id, static_cast<int>(etags.size()) + 1, from, first, last);
        if (!etag) {
            (void)abort_multipart(to, *id);
            return etag.error();
        }
        etags.push_back(std::move(*etag));
    }
    // On failure the upload is aborted so its parts do not linger. The abort's own result is
    // dropped to let the caller see the first error.
    if (auto s = complete_multipart(to, *id, etags); !s) {
        (void)abort_multipart(to, *id);
        return s;
    }
    return util::ok();
}

util::Result<std::string> S3Client::upload_part_copy(const std::string& key, const std::string& upload_id, int part,
                                                     const std::string& from, int64_t first, int64_t last) {
    Request r;
    r.method = "PUT";
    r.key = key;
    // Parameters are written in sorted order because the signature covers the query as it stands;
    // partNumber sorts before uploadId.
    r.query = "partNumber=" + std::to_string(part) + "&uploadId=" + encode_query(upload_id);
    r.headers.push_back(copy_source(from));
    r.headers.push_back("x-amz-copy-source-range: bytes=" + std::to_string(first) + "-" + std::to_string(last));
    r.sign_here = true;
    auto resp = send(r);
    if (!resp) return resp.error();
    // Like a copy, a part copy can fail after its 200: the error is then in the body.
    auto etag = s3xml::Value(resp->body, "ETag");
    // A 200 without an ETag is also a failure, since the upload cannot be completed without one
    // for each part.
    if (resp->status != 200 || !etag || resp->body.find("<Error>") != std::string::npos)
        return failed("upload part copy", key, *resp);
    return *etag;
}

util::Status S3Client::list(const std::string& prefix, const std::function<bool(const S3Object&)>& f) {
    std::string token;
    for (;;) {
        Request r;
        // The order continuation-token, list-type, max-keys, prefix is the sorted one that signing
        // needs. The first page has no token.
        r.query = (token.empty() ? "" : "continuation-token=" + encode_query(token) + "&") +
                  "list-type=2&max-keys=1000&prefix=" + encode_query(prefix);
        auto resp = send(r);
        if (!resp) return resp.error();
        if (resp->status != 200) return failed("list", prefix, *resp);
        auto page = s3xml::object_page(resp->body);
        for (auto& e : page.entries)
            if (!f({std::move(e.key), e.size, e.modified})) return util::ok();
        // A truncated page without a next token also ends the listing; going on with an empty
        // token would fetch the first page again.
        if (!page.truncated || page.next.empty()) return util::ok();
        token = std::move(page.next);
    }
}

util::Result<std::string> S3Client::create_multipart(const std::string& key) {
    Request r;
    r.method = "POST";
    r.key = key;
    // The equals sign stays although the value is empty, because the canonical query of SigV4
    // writes every parameter as name=value.
    r.query = "uploads=";
    auto resp = send(r);
    if (!resp) return resp.error();
    auto id = s3xml::Value(resp->body, "UploadId");
    if (resp->status != 200 || !id) return failed("create multipart", key, *resp);
    return *id;
}

util::Result<std::string> S3Client::upload_part(const std::string& key, const std::string& upload_id, int part,
                                                std::string_view data) {
    Request r;
    r.method = "PUT";
    r.key = key;
    r.query = "partNumber=" + std::to_string(part) + "&uploadId=" + encode_query(upload_id);
    r.body = data;
    r.payload_sha256 = crypto::sha256_hex(data);
    auto resp = send(r);
    if (!resp) return resp.error();
    if (resp->status != 200) return failed("upload part", key, *resp);
    // The ETag is returned as sent, quotes included, and complete_multipart puts it into its XML
    // unchanged.
    return resp->header("etag");
}

// Position decides the part number: etags[0] belongs to part 1. The caller must pass one ETag per
// part, in part order.
util::Status S3Client::complete_multipart(const std::string& key, const std::string& upload_id,
                                          const std::vector<std::string>& etags) {
    std::string xml = "<CompleteMultipartUpload>";
    for (std::size_t i = 0; i < etags.size(); ++i)
        xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + etags[i] + "</ETag></Part>";
    xml += "</CompleteMultipartUpload>";
    Request r;
    r.method = "POST";
    r.key = key;
    r.query = "uploadId=" + encode_query(upload_id);
    // The request only views xml, which has to live until send returns, retries included.
    r.body = xml;
    auto resp = send(r);
    if (!resp) return resp.error();
    if (resp->status != 200 || resp->body.find("<Error>") != std::string::npos)
        return failed("complete multipart", key, *resp);
    return util::ok();
}

util::Status S3Client::abort_multipart(const std::string& key, const std::string& upload_id) {
    Request r;
    r.method = "DELETE";
    r.key = key;
    r.query = "uploadId=" + encode_query(upload_id);
    auto resp = send(r);
    if (!resp) return resp.error();
    // A 404 means the upload is already gone, so aborting twice succeeds.
    if (resp->status != 204 && resp->status != 200 && resp->status != 404) return failed("abort multipart", key, *resp);
    return util::ok();
}

util::Status S3Client::list_multipart(const std::string& prefix,
                                      const std::function<bool(const S3Object&, const std::string&)>& f) {
    // One key can have several unfinished uploads, so a position in the listing takes both the key
    // and the upload id.
    std::string key_marker, id_marker;
    for (;;) {
        Request r;
        // Sorted for signing: upload-id-marker comes before uploads because '-' sorts before 's'.
        r.query = (key_marker.empty() ? "" : "key-marker=" + encode_query(key_marker) + "&") +
                  "prefix=" + encode_query(prefix) +
                  (id_marker.empty() ? "" : "&upload-id-marker=" + encode_query(id_marker)) + "&uploads=";
        auto resp = send(r);
        if (!resp) return resp.error();
        if (resp->status != 200) return failed("list multipart", prefix, *resp);
        auto page = s3xml::upload_page(resp->body);
        // An unfinished upload has no object size, so f receives 0. When f returns false the
        // listing stops and still counts as a success.
        for (auto& e : page.entries)
            if (!f({std::move(e.key), 0, e.modified}, e.upload_id)) return util::ok();
        if (!page.truncated || page.next.empty()) return util::ok();
        key_marker = std::move(page.next);
        id_marker = std::move(page.next_id);
    }
}

}  // namespace storage
