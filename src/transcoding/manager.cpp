/*
 * Decides whether a video needs transcoding, queues the job and answers questions about its state.
 * That state lives in two places: the transcoder's job, which is asked first while it exists, and
 * the status table, which answers when there is no job. QueueVideoForTranscoding takes a file past
 * the early exits and the probe to "queued", and the job's callback later records success or
 * failure. InitializeDatabase has to run before files are queued, since it marks unfinished rows
 * as failed.
 */
#include "transcoding/manager.h"

#include <filesystem>
#include <mutex>

#include "log/log.h"
#include "storage/storage.h"

namespace transcoding {

util::Status Manager::InitializeDatabase() {
    if (auto st = index_->init(); !st) return st;
    // Jobs live only in the process, so a row still unfinished at startup has nothing working on
    // it and would otherwise stay that way.
    auto n = index_->fail_unfinished("transcoding was interrupted by a restart");
    if (!n) return util::wrap("failed to update unfinished transcoding jobs", n.error());
    if (*n > 0) logx::logf("Marked {} interrupted transcoding jobs as failed", *n);
    return util::ok();
}

// A table that cannot be written costs a log line, not the job, so callers get no result to check.
void Manager::set_status(const std::string& file_hash, const std::string& status) {
    if (auto st = index_->set_status(file_hash, status); !st)
        logx::logf("Warning: Failed to update transcoding status for {}: {}", file_hash, st.error().message());
}

void Manager::set_failed(const std::string& file_hash, const std::string& reason) {
    if (auto st = index_->set_failed(file_hash, reason); !st)
        logx::logf("Warning: Failed to update transcoding status for {}: {}", file_hash, st.error().message());
}

// Deletes the path only if the transcoder owns it; other files are left alone. A failed removal is
// ignored.
void Manager::drop_input(const std::string& path) {
    std::error_code ec;
    if (transcoder_->owns_input(path)) std::filesystem::remove(path, ec);
}

void Manager::QueueVideoForTranscoding(const std::string& file_hash, const std::string& file_name,
                                       const std::string& input_path, int64_t size) {
    if (HasTranscodedVersion(file_hash)) {
        logx::logf("File {} already has transcoded version, skipping", file_hash);
        drop_input(input_path);
        return;
    }
    // Two jobs for one hash would share an output folder, which is named after the hash. A job in
    // any other status does not block a new attempt.
    if (auto job = transcoder_->get_job(file_hash); job && (job->Status == "queued" || job->Status == "processing")) {
        logx::logf("File {} is already queued for transcoding, skipping", file_hash);
        drop_input(input_path);
        return;
    }
    // The rebuilt input is taken now: from here on only this job can read it.
    auto input = MediaInput::open(input_path, transcoder_->owns_input(input_path));
    if (!input) {
        logx::logf("Error checking if {} needs transcoding: {}", file_name, input.error().message());
        set_failed(file_hash, input.error().message());
        return;
    }
    auto probe = transcoder_->probe(*input);
    if (!probe) {
        // Not something ffmpeg may be given: it is never run on it.
        logx::logf("Error checking if {} needs transcoding: {}", file_name, failure_text(probe.error()));
        set_failed(file_hash, "failed to probe input: " + failure_text(probe.error()));
        return;
    }
    if (Transcoder::web_compatible(*probe, input_path)) {
        logx::logf("File {} doesn't need transcoding (already web-compatible)", file_name);
        // This status also makes HasTranscodedVersion true, so the next call for the same hash
        // stops at the first check, without a probe.
        set_status(file_hash, "web_compatible");
        return;
    }
    Job job;
    job.ID = "transcode_" + file_hash;
    job.InputPath = input_path;
    job.OutputDir = (std::filesystem::path(transcoder_->work_dir()) / file_hash).string();
    job.FileHash = file_hash;
    job.Qualities = DefaultQualities();
    job.Priority = job_priority(size);
    // The job shares ownership of the open input, so the bytes stay readable after the name is
    // gone, until the last holder lets go.
    job.input = std::make_shared<const MediaInput>(std::move(*input));
    job.probe = std::move(*probe);
    // The callback uses this, so the transcoder must be stopped before the manager's members go;
    // the destructor does that.
    job.Callback = [this, file_hash, file_name](const util::Status& st) {
        if (!st) {
            logx::logf("Transcoding failed for {}: {}", file_name, st.error().message());
            set_failed(file_hash, st.error().message());
        } else {
            logx::logf("Transcoding completed successfully for {}", file_name);
            set_status(file_hash, "completed");
        }
    };
    // The size is in units of 1048576 bytes: 1572864 is logged as 1.50 MB.
    logx::logf("Queuing {} for transcoding (size: {:.2f} MB)", file_name, static_cast<double>(size) / 1048576.0);
    // Written before the job can end, so its final status is never overwritten.
    set_status(file_hash, "queued");
    if (!transcoder_->SubmitJob(std::move(job))) {
        set_failed(file_hash, "transcoding stopped");
        drop_input(input_path);
    }
}

// Also true for a web-compatible file, which has no transcoded path. A table that cannot be read
// counts as no, so the file is looked at again.
bool Manager::HasTranscodedVersion(const std::string& file_hash) {
    if (!GetTranscodedPath(file_hash).empty()) return true;
    auto status = index_->Status(file_hash);
    return status && *status && (**status == "completed" || **status == "web_compatible");
}

// The path is handed out only with status "completed", so the output of a job still running is
// withheld.
std::string Manager::GetTranscodedPath(const std::string& file_hash) {
    std::string path = transcoder_->GetTranscodedPath(file_hash);
    if (path.empty() || GetTranscodingStatus(file_hash) != "completed") return "";
    return path;
}

std::string Manager::GetTranscodingStatus(const std::string& file_hash) {
    if (auto job = transcoder_->get_job(file_hash)) return job->Status;
    auto status = index_->Status(file_hash);
    // The status is a result holding an optional, hence two checks: a failed read and a missing
    // row both give "unknown".
    if (!status || !*status) return "unknown";
    return **status;
}

// The second value tells a job at 0 from no job at all.
std::pair<double, bool> Manager::GetJobProgress(const std::string& file_hash) {
    if (auto job = transcoder_->get_job(file_hash)) return {job->Progress, true};
    return {0, false};
}

std::string Manager::get_transcoding_error(const std::string& file_hash) {
    // A job without an error text falls through to the table, and a failed read there gives an
    // empty string.
    if (auto job = transcoder_->get_job(file_hash); job && !job->Error.empty()) return job->Error;
    auto e = index_->Error(file_hash);
    return e ? *e : std::string();
}

std::shared_ptr<TranscodingManager> new_manager(const config::TranscodingConfig& cfg, storage::Backend& storage) {
    if (!cfg.enabled) {
        logx::logf("Transcoding is disabled");
        return nullptr;
    }
    auto t = NewTranscoder(cfg.work_dir, cfg.concurrent_jobs, true, static_cast<int>(cfg.nice_level));
    if (!t) {
        logx::logf("Warning: Failed to initialize transcoder: {}", t.error().message());
        logx::logf("Transcoding will be disabled");
        return nullptr;
    }
    const int64_t workers = std::max<int64_t>(1, cfg.concurrent_jobs);
    auto m = std::make_shared<Manager>(std::move(*t), storage::new_transcoding_index(storage));
    // A failure here does not turn transcoding off; the manager is returned all the same.
    if (auto st = m->InitializeDatabase(); !st)
        logx::logf("Warning: Failed to initialize transcoding database: {}", st.error().message());
    logx::logf("Transcoding enabled with {} concurrent workers", workers);
    return m;
}

}  // namespace transcoding
