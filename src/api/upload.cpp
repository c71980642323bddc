/*
 * Takes a multipart form upload and streams its file part into the upload service without holding
 * the file in memory here. The handler first checks method, type and declared length, then walks
 * the form's parts in order, collecting the access choice until it meets the file. The service
 * pulls the file through a source function that also reads the rest of the form before reporting
 * the end. The service's outcome is then turned into one JSON success or error answer. Fields that
 * affect the upload must therefore come before the file.
 */
#include "api/upload.h"
#include "util/strings.h"

#include <algorithm>

#include "api/errors.h"
#include "http/json_response.h"
#include "http/multipart.h"
#include "json/json.h"
#include "middleware/auth.h"

namespace api {
namespace {

// Bytes of the form allowed around the file part before its torrent pieces need a second
// pass over the stored file.
constexpr int64_t kFormSlack = 64 << 10;
// A plain field of the form is read whole; one longer than this is refused.
constexpr std::size_t kMaxFieldSize = 4096;

std::string size_text(int64_t size, int64_t limit) {
    return "File size " + std::to_string(size) + " bytes exceeds maximum allowed size of " + std::to_string(limit) +
           " bytes";
}

void parse_failure(http::ResponseWriter& w, const std::string& cause) {
    writeError(w, 400, "Failed to parse multipart form", "Multipart form parsing error: " + cause, "validation_error");
}

// Optional keys are left out when their value is empty, so clients must test for presence rather
// than for an empty string.
void respond(http::ResponseWriter& w, const upload::Outcome& out) {
    json::Ordered r;
    r["file_hash"] = out.file_hash;
    r["message"] = out.whole ? "File uploaded successfully as blob" : "File uploaded successfully as torrent";
    if (!out.info_hash.empty()) r["torrent_hash"] = out.info_hash;
    if (!out.magnet.empty()) r["magnet_link"] = out.magnet;
    if (!out.event_id.empty()) r["nostr_event_id"] = out.event_id;
    http::write_json(w, 200, r);
}

// Failures with a status of their own return from the switch. The others fall through to the 500
// answers below, where the step reached picks the message.
void answer(http::ResponseWriter& w, const upload::Outcome& out, int64_t declared, int64_t limit) {
    using upload::Failure;
    using Step = upload::Outcome::Step;
    switch (out.failure) {
        case Failure::none:
            return respond(w, out);
        case Failure::body:
            return parse_failure(w, out.detail);
        case Failure::too_large:
            return writeError(w, 413, "File too large", size_text(declared, limit), "validation_error");
        case Failure::empty:
            return writeError(w, 400, "Empty file", "Uploaded file appears to be empty", "validation_error");
        case Failure::busy:
            return http::overloaded(w);
        case Failure::unavailable:
            return write_unavailable(w, "Storage unavailable", "Failed to store file: " + out.detail);
        case Failure::not_accepted:
            return writeError(w, 400, "Invalid access level", "the access field must come before the file part",
                              "validation_error");
        case Failure::deleted:
        case Failure::storage:
            break;
    }
    // The step is tested before out.whole, so a failure while getting chunks or building the
    // torrent is named as such and not as a general storage failure.
    if (out.step == Step::chunks)
        return writeError(w, 500, "Failed to get chunks", "Failed to retrieve chunk hashes: " + out.detail,
                          "internal_error");
    if (out.step == Step::torrent)
        return writeError(w, 500, "Torrent creation failed", "Failed to generate torrent: " + out.detail,
                          "internal_error");
    if (out.whole)
        return writeError(w, 500, "Blob storage failed", "Failed to store file as blob: " + out.detail,
                          "storage_failed_error");
    writeError(w, 500, "File storage failed", "Failed to store file: " + out.detail, "storage_failed_error");
}

// Reads a plain field of the form whole; empty when it is longer than kMaxFieldSize.
http::Task<util::Result<std::optional<std::string>>> read_field(http::MultipartReader& reader) {
    // An overlong field is still read to its end but no longer stored, so memory stays bounded and
    // the reader is left at the end of the part. Exactly 4096 bytes fit; one more gives nullopt,
    // which differs from a present but empty value.
    std::string value;
    char buf[1024];
    bool fits = true;
    for (;;) {
        auto n = co_await reader.read(buf, sizeof buf);
        if (!n) co_return n.error();
        if (*n == 0) break;
        if (value.size() + *n > kMaxFieldSize) fits = false;
        if (fits) value.append(buf, *n);
    }
    if (!fits) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(std::move(value));
}

// Reads the parts after the file up to the end of the form; late_access is set when one of
// them is an access field, which comes too late to decide who may read the file.
http::Task<util::Status> read_rest(http::MultipartReader& reader, bool& late_access) {
    // Values are read and dropped; an overlong one is no error here, only a broken form is.
    for (;;) {
        auto next = co_await reader.next_part();
        if (!next) co_return next.error();
        if (!*next) co_return util::ok();
        if ((*next)->field == "access") late_access = true;
        auto value = co_await read_field(reader);
        if (!value) co_return value.error();
    }
}

}  // namespace

// One service is shared by all requests of this handler. The returned lambda is a coroutine that
// uses its captures after suspending, so the handler object must outlive each request it is
// running.
http::Handler UploadHandler(std::shared_ptr<UploadGateway> g) {
    auto service = std::make_shared<upload::Service>(*g);
    return [g, service](http::ResponseWriter& w, http::Request& req) -> http::Task<void> {
        if (auto s = validateHTTPMethod(req, {"POST"}); !s) {
            writeErrorResponse(w, ErrMethodNotAllowed, s.error().message());
            co_return;
        }
        const std::string ctype = req.headers.get("Content-Type");
        if (!ctype.starts_with("multipart/form-data")) {
            writeError(w, 400, "Invalid content type", "Expected multipart/form-data, got: " + ctype,
                       "validation_error");
            co_return;
        }
        // The declared length must be positive, because it serves below both for the size check
        // and as the upper bound handed to the service.
        if (req.content_length <= 0) {
            writeError(w, 400, "Empty file upload", "Content-Length header indicates empty or missing content",
                       "validation_error");
            co_return;
        }
        auto limit = g->get_config().GetMaxUploadSizeBytes();
        if (!limit) {
            writeError(w, 500, "Configuration error", "Failed to parse max upload size: " + limit.error().message(),
                       "internal_error");
            co_return;
        }
        // Compared with the whole request, form overhead included, so an oversized upload is
        // refused before its body is read. With a limit of 1000, a 900-byte file in a 1050-byte
        // form gets 413.
        if (req.content_length > *limit) {
            writeError(w, 413, "File too large", size_text(req.content_length, *limit), "validation_error");
            co_return;
        }
        auto boundary = http::multipart_boundary(ctype);
        if (!boundary || !req.body) {
            parse_failure(w, boundary ? "missing form body" : boundary.error().message());
            co_return;
        }
        http::MultipartReader reader(*req.body, *boundary);
        // Applies when the form has no access field before the file.
        upload::Access access = upload::Access::public_file;
        for (;;) {
            auto next = co_await reader.next_part();
            if (!next) {
                parse_failure(w, next.error().message());
                co_return;
            }
            if (!*next) {
                writeError(w, 400, "Missing or invalid file field",
                           "Expected 'file' field in multipart form: the form has no file named 'file'",
                           "validation_error");
                co_return;
            }
            const http::MultipartReader::Part& part = **next;
            if (!part.is_file) {
                // Unknown fields are read and ignored, even overlong ones; only access has its
                // value checked.
                auto value = co_await read_field(reader);
                if (!value) {
                    parse_failure(w, value.error().message());
                    co_return;
                }
                if (part.field != "access") continue;
                // Only "private" changes the choice, so a form that sends private and then public
                // stays private. An overlong or unknown value is refused rather than treated as
                // public.
                if (*value && **value == storage::kAccessPrivate) {
                    access = upload::Access::private_file;
                } else if (!*value || **value != storage::kAccessPublic) {
                    writeError(w, 400, "Invalid access level", "access must be 'public' or 'private'",
                               "validation_error");
                    co_return;
                }
                continue;
            }
            if (part.field != "file") continue;  // the next part skips its data
            std::string name = std::string(util::trim_space(part.filename));
            if (name.empty()) {
                writeError(w, 400, "Missing filename", "Uploaded file must have a filename", "validation_error");
                co_return;
            }
            // The test is on the text alone, so a harmless name such as "a..b.txt" is refused as
            // well.
            if (name.find("..") != std::string::npos || name.find_first_of("/\\") != std::string::npos) {
                writeError(w, 400, "Invalid filename", "Filename cannot contain path traversal characters",
                           "validation_error");
                co_return;
            }
            // Set by read_rest through the source and read by accept, both by reference: accept
            // answers true until an access field turns up after the file.
            bool late_access = false;
            // The request's length bounds the file's size, as the file is only a part of the body;
            // its exact size is not known before it has been read.
            upload::Request up{.name = std::move(name),
                               .content_type = part.headers.get("Content-Type"),
                               .owner = middleware::GetUser(req),
                               .access = access,
                               .base = g->public_url_for(req),
                               .max_size = *limit,
                               .size_bound = req.content_length,
                               .size_slack = kFormSlack,
                               .accept = [&late_access](const std::string&) { return !late_access; }};
            // The file's end is its source's end only once the rest of the form is read: nothing
            // is published before the whole request has arrived.
            upload::Source source = [&reader, &late_access](char* buf,
                                                            std::size_t n) -> http::Task<util::Result<std::size_t>> {
                // Data and errors pass straight through. Only a read of zero bytes, the end of the
                // file part, goes on to the remaining parts, and an error there reaches the
                // service as a failed read instead of an end.
                auto got = co_await reader.read(buf, n);
                if (!got || *got > 0) co_return got;
                if (auto s = co_await read_rest(reader, late_access); !s) co_return s.error();
                co_return std::size_t{0};
            };
            // The source and accept refer to locals of this coroutine, which stay alive because it
            // waits here until the store is done. Neither may be kept and called after that.
            const upload::Outcome out = co_await service->store(std::move(up), std::move(source));
            answer(w, out, req.content_length, *limit);
            // The first file part named "file" settles the request; later ones are passed over by
            // read_rest and not stored.
            co_return;
        }
    };
}

}  // namespace api
