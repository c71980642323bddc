// The gateway's transcoding manager: a Transcoder plus the transcoding_status table, so that
// a file's last status outlives the process while its job does not.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "storage/transcoding_index.h"
#include "transcoding/transcoder.h"
#include "transcoding/transcoding.h"

namespace transcoding {

class Manager final : public TranscodingManager {
public:
    Manager(std::shared_ptr<Transcoder> transcoder, std::unique_ptr<storage::TranscodingIndex> index)
        : transcoder_(std::move(transcoder)), index_(std::move(index)) {}
    // Jobs still running end (killed) before the status table goes.
    ~Manager() override { transcoder_->Stop(); }
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Creates the table; rows left "queued" by an earlier process become "failed".
    util::Status InitializeDatabase() override;
    // Probes the input and queues a job when it needs one. An input the transcoder owns loses
    // its name at once and its bytes when no job holds it; one that ffprobe refuses (not a
    // video of an accepted container: a playlist, say) is marked failed and never transcoded.
    void QueueVideoForTranscoding(const std::string& file_hash, const std::string& file_name,
                                  const std::string& input_path, int64_t size) override;
    bool HasTranscodedVersion(const std::string& file_hash) override;
    // The finished MP4 when its status is "completed"; "" otherwise.
    std::string GetTranscodedPath(const std::string& file_hash) override;
    // The job's status, else the table's, else "unknown".
    std::string GetTranscodingStatus(const std::string& file_hash) override;
    std::pair<double, bool> GetJobProgress(const std::string& file_hash) override;
    std::string get_transcoding_error(const std::string& file_hash) override;

    Transcoder& transcoder() { return *transcoder_; }

private:
    void set_status(const std::string& file_hash, const std::string& status);
    void set_failed(const std::string& file_hash, const std::string& reason);
    void drop_input(const std::string& path);

    std::shared_ptr<Transcoder> transcoder_;
    std::unique_ptr<storage::TranscodingIndex> index_;
};

// The manager of the transcoding section: null, after logging why, when transcoding is off or
// ffmpeg is missing. The program makes one and hands it to every gateway it builds.
std::shared_ptr<TranscodingManager> new_manager(const config::TranscodingConfig& cfg, storage::Backend& storage);

}  // namespace transcoding
