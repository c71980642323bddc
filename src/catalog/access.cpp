/*
 * Decides whether a requester may read a stored file and turns a refusal into an HTTP answer.
 * admit_reader chains the two halves: check_read_access asks the store, and admit_access writes
 * the response. False means the answer is already written and the caller must stop; true leaves
 * the response untouched for the caller to fill.
 */
#include "catalog/access.h"

#include "http/api_errors.h"

namespace catalog {

util::Result<ReadAccess> check_read_access(storage::Backend& store, const std::string& hash,
                                           const std::string& requester) {
    auto ok = store.CheckFileAccess(hash, requester);
    if (!ok) return ok.error();
    if (*ok) return ReadAccess::allowed;
    // A refusal alone does not say whether the file exists, so the row is read to tell denied from
    // missing; allowed readers are spared this second query.
    auto row = store.GetFileMetadata(hash);
    if (!row) return row.error();
    return *row ? ReadAccess::denied : ReadAccess::missing;
}

bool admit_reader(storage::Backend& store, http::ResponseWriter& w, const std::string& requester,
                  const std::string& hash) {
    return admit_access(w, check_read_access(store, hash, requester), hash);
}

bool admit_access(http::ResponseWriter& w, const util::Result<ReadAccess>& access, const std::string& hash) {
    if (!access) {
        // A metadata store that cannot be reached says nothing about the file: the client may retry.
        if (access.error().code() == util::Errc::unavailable) {
            http::write_unavailable(w, "Storage unavailable",
                                    "Failed to check file access: " + access.error().message());
            return false;
        }
        http::writeError(w, 500, "Access check failed", "Failed to check file access: " + access.error().message(),
                         "internal_error");
        return false;
    }
    switch (*access) {
        case ReadAccess::allowed:
            return true;
        case ReadAccess::missing:
            http::writeErrorResponse(w, http::ErrFileNotFound, "No file found with hash: " + hash);
            return false;
        case ReadAccess::denied:
            http::writeError(w, 403, "Access denied", "You do not have permission to access this file",
                             "unauthorized_error");
            return false;
    }
    // Reached only by a value outside the enum, which is refused.
    return false;
}

}  // namespace catalog
