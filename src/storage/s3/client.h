// A small S3 client over libcurl, signed with curl's SigV4. Holds the rules a RADOS Gateway
// needs: the payload hash header, the query string sorted and %-encoded, object keys
// %-encoded by us with the path kept as given, and a known length on every upload. One
// keep-alive curl handle per thread; requests that fail on the network or with a 5xx answer
// are retried with back-off; every request has a connect deadline and a stall deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace storage {

struct S3Options {
    std::string endpoint;  // http(s)://host[:port]
    std::string region = "us-east-1";
    std::string bucket;
    std::string access_key;
    std::string secret_key;
    bool path_style = true;
    std::chrono::milliseconds connect_timeout{5000};
    // A request whose bytes stop moving for this long fails.
    std::chrono::seconds stall_timeout{30};
    // Attempts of one request, the first included.
    int attempts = 4;
    std::chrono::milliseconds backoff{100};
};

struct S3Object {
    std::string key;
    int64_t size = 0;
    std::chrono::system_clock::time_point modified;
};

class S3Client {
public:
    explicit S3Client(S3Options options);

    // The bucket answers: the start-up check.
    util::Status head_bucket();
    // Errc::exists with if_absent when the key already holds an object. The store checks the
    // bytes against their SHA-256 (sha256_hex, computed here when empty) before it keeps them:
    // Errc::invalid when they do not match, which the store may answer before it looks at
    // if_absent.
    util::Status Put(const std::string& key, std::string_view data, bool if_absent = false,
                     std::string sha256_hex = {});
    // The object's size; std::nullopt when there is none.
    util::Result<std::optional<int64_t>> head(const std::string& key);
    // Up to n bytes from offset into buf; 0 past the end.
    util::Result<std::size_t> get_range(const std::string& key, int64_t offset, char* buf, std::size_t n);
    // true when there was an object.
    util::Result<bool> remove(const std::string& key);
    // Server-side copy within the bucket, of an object up to the store's limit for one copy
    // (5 GiB on S3).
    util::Status copy(const std::string& from, const std::string& to);
    // Server-side copy of an object of size bytes as a multipart upload of parts of at most
    // part_size bytes (UploadPartCopy), for objects over the limit of one copy. Nothing is
    // visible under to until every part is copied; a failed copy is aborted.
    util::Status copy_in_parts(const std::string& from, const std::string& to, int64_t size, int64_t part_size);
    // Calls f for each object under prefix until f returns false.
    util::Status list(const std::string& prefix, const std::function<bool(const S3Object&)>& f);

    util::Result<std::string> create_multipart(const std::string& key);
    // The part's ETag; the store checks the part against its SHA-256.
    util::Result<std::string> upload_part(const std::string& key, const std::string& upload_id, int part,
                                          std::string_view data);
    util::Status complete_multipart(const std::string& key, const std::string& upload_id,
                                    const std::vector<std::string>& etags);
    util::Status abort_multipart(const std::string& key, const std::string& upload_id);
    // Copies bytes [first, last] of the object from as the part's bytes; the part's ETag.
    util::Result<std::string> upload_part_copy(const std::string& key, const std::string& upload_id, int part,
                                               const std::string& from, int64_t first, int64_t last);
    // Multipart uploads under prefix that were never completed: key, upload id and start.
    util::Status list_multipart(const std::string& prefix,
                                const std::function<bool(const S3Object&, const std::string& upload_id)>& f);

    const S3Options& options() const { return options_; }

    // Object keys as they appear in a request path: each byte %-encoded except unreserved
    // ones and '/'.
    static std::string encode_key(std::string_view key);
    // A query value %-encoded for signing (everything but unreserved bytes).
    static std::string encode_query(std::string_view value);

    // What a request signed here rather than by curl is made of.
    struct SigV4Input {
        std::string_view method;
        std::string_view host;
        std::string_view path;   // %-encoded as sent
        std::string_view query;  // sorted, %-encoded
        // Besides host, x-amz-content-sha256 and x-amz-date: names lower-case, sorted.
        std::vector<std::pair<std::string, std::string>> headers;
        std::string_view payload_sha256;
        std::string_view amz_date;  // YYYYMMDDTHHMMSSZ
    };
    // The Authorization value of a request under AWS Signature Version 4 for service s3.
    static std::string sig_v4_authorization(const SigV4Input& in, std::string_view access_key,
                                            std::string_view secret_key, std::string_view region);

    struct Response {
        long status = 0;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
        std::string header(std::string_view name) const;
    };

private:
    struct Request {
        const char* method = "GET";
        std::string key;    // empty: the bucket
        std::string query;  // sorted, encoded
        std::vector<std::string> headers;
        std::string_view body;
        std::string payload_sha256 = "UNSIGNED-PAYLOAD";
        // Writes the answer body here instead of into Response::body (ranged reads).
        char* sink = nullptr;
        std::size_t sink_size = 0;
        // Signed here rather than by curl, whose signing (7.88) orders a header whose name
        // begins with another's before it: x-amz-copy-source-range before x-amz-copy-source.
        // headers then holds the x-amz-* headers only.
        bool sign_here = false;
    };
    // Sends with retries; an answer of 5xx counts as a failure to retry.
    util::Result<Response> send(const Request& r);
    util::Result<Response> once(const Request& r);
    std::string url(const Request& r) const;
    // The Host and x-amz-* lines of a request signed here, with its Authorization.
    std::vector<std::string> signed_here(const Request& r) const;
    static util::Error failed(const char* what, const std::string& key, const Response& resp);
    std::string copy_source(const std::string& from) const;

    S3Options options_;
    std::string userpwd_;
    std::string sigv4_;
};

}  // namespace storage
