// Content in an S3-compatible object store (see content_store_s3.cpp for the layout).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "storage/content_store.h"
#include "storage/io_pool.h"

namespace storage {

class S3Client;

struct S3StoreOptions {
    std::string prefix;               // before every key, e.g. "quenlow/"
    std::size_t part_size = 5 << 20;  // bytes held per staged content; at least 5 MiB
    // Staged content up to this size is copied under its hash by one request; larger content
    // part by part (one copy may not exceed 5 GiB). At least 5 MiB, at most 5 GiB.
    int64_t copy_part_size = int64_t{1} << 30;
    std::chrono::seconds staging_grace{3600};  // staging left longer than this is abandoned
};

// A content store that can remove what crashed writers left behind.
class SweptContentStore : public ContentStore {
public:
    // Removes staging objects and unfinished uploads older than the grace period at now;
    // how many were removed.
    virtual util::Result<int> sweep_staging(std::chrono::system_clock::time_point now) = 0;
    // Marks the staging of writers in progress here as live again, so that no sweep, of this
    // process or another, takes it however long the writer goes on; called well within every
    // grace period. How many were renewed.
    virtual util::Result<int> renew_staging() { return 0; }
    // Files derived from a stored file and kept beside the content (its HLS rendition):
    // removed once the file has no record left; how many objects went.
    virtual util::Result<int> remove_derived(const std::string& file_hash) = 0;
    // Calls f with each file hash that has derived files and when the newest of them was
    // written, until f returns false.
    using DerivedFn = std::function<bool(const std::string& file_hash, std::chrono::system_clock::time_point newest)>;
    virtual util::Status for_each_derived(const DerivedFn& f) = 0;
};

// Checks that the bucket answers; the error names the endpoint and bucket when it does not.
// Reads ahead and multipart parts run on pool (shared with the backend over the store); the
// store makes its own when none is given.
util::Result<std::unique_ptr<SweptContentStore>> new_s3_content_store(std::shared_ptr<S3Client> client,
                                                                      S3StoreOptions options,
                                                                      std::shared_ptr<IoPool> pool = nullptr);

}  // namespace storage
