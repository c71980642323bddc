// The transcoder as the rest of the gateway sees it: queueing videos whose codecs a browser
// cannot play, and the state and output of their jobs.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "util/result.h"

namespace transcoding {

class TranscodingManager {
public:
    virtual ~TranscodingManager() = default;
    virtual std::pair<double, bool> GetJobProgress(const std::string& file_hash) = 0;
    virtual std::string GetTranscodedPath(const std::string& file_hash) = 0;
    virtual std::string GetTranscodingStatus(const std::string& file_hash) = 0;
    virtual bool HasTranscodedVersion(const std::string& file_hash) = 0;
    virtual util::Status InitializeDatabase() = 0;
    virtual void QueueVideoForTranscoding(const std::string& file_hash, const std::string& file_name,
                                          const std::string& input_path, int64_t size) = 0;
    // Why the file's last transcoding failed; "" when it did not.
    virtual std::string get_transcoding_error(const std::string& /*file_hash*/) { return ""; }
};

}  // namespace transcoding
