// Who may read a stored file, as every per-file endpoint answers it: an unknown hash is "not
// found" for everyone, a file the requester may not read is "denied".
#pragma once

#include <string>

#include "http/http.h"
#include "storage/storage.h"
#include "util/result.h"

namespace catalog {

enum class ReadAccess { allowed, denied, missing };

// requester: the caller's key, empty when anonymous. The index is asked a second time only for
// a refusal, to tell an unknown hash from a file of someone else.
util::Result<ReadAccess> check_read_access(storage::Backend& store, const std::string& hash,
                                           const std::string& requester);

// True for allowed; otherwise answers with the JSON envelope (404 "File not found", 403
// "Access denied" or 500 "Access check failed") and returns false.
bool admit_access(http::ResponseWriter& w, const util::Result<ReadAccess>& access, const std::string& hash);
// AdmitAccess of CheckReadAccess.
bool admit_reader(storage::Backend& store, http::ResponseWriter& w, const std::string& requester,
                  const std::string& hash);

}  // namespace catalog
