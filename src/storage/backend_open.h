// The backend the configuration names: content in local directories or an S3 bucket, the
// file index and sessions in SQLite or PostgreSQL. Each configured service is reached once
// here; the error names the one that did not answer.
#pragma once

#include <memory>

#include "config/config.h"
#include "storage/s3/client.h"
#include "storage/storage.h"

namespace storage {

// The client settings of the storage.s3 section.
S3Options s3_options_from(const config::S3Config& c);

util::Result<std::shared_ptr<Backend>> open_backend(const config::Config& cfg);

}  // namespace storage
