// The HLS renditions of stored videos, cut on first request and kept under <data>/hls/<hash>/
// (playlist.m3u8, init.mp4, segment_<n>.m4s). A rendition is cut in a fresh folder and renamed
// into place when complete, so a half-written one is never served; the folders share a disk
// budget and the least recently used go first. One job per video at a time, at most
// `workers` at once on niced worker threads, at most kQueueCapacity waiting; requests never
// wait for a job, they are told to come back. Failures are remembered for a while, so a video
// that cannot be cut does not start ffmpeg on every request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/renditions.h"
#include "util/result.h"

namespace transcoding {

inline constexpr const char* kPlaylistName = storage::kRenditionPlaylist;

// Cuts one video into HLS files in an empty folder: kPlaylistName as RenderMediaPlaylist
// writes it with the "segment/" prefix, the init section and the segments. Errors with
// Errc::invalid when the input is not a video HLS can carry (not retried for a while).
class HLSSegmenter {
public:
    virtual ~HLSSegmenter() = default;
    // input is a private path the segmenter takes over (its name may be removed at once).
    virtual util::Status segment(const std::string& input, const std::string& folder) = 0;
    // Ends running jobs; later ones fail.
    virtual void Stop() = 0;
};

// Writes the stored bytes of the file with this hash to path (a new file).
using SourceWriter = std::function<util::Status(const std::string& hash, const std::string& path)>;

class HLSCache {
public:
    static constexpr std::size_t kQueueCapacity = 100;
    static constexpr std::size_t kFailuresKept = 1000;

    struct Options {
        std::string dir;     // the folder of renditions, created when missing
        int64_t budget = 0;  // bytes all renditions may take together
        int workers = 1;
        int nice = 0;  // of the worker threads, inherited by ffmpeg
        std::chrono::seconds failure_memory{600};
    };

    HLSCache(Options opts, std::unique_ptr<HLSSegmenter> segmenter, SourceWriter source,
             std::unique_ptr<storage::RenditionStore> shared = nullptr);
    ~HLSCache();
    HLSCache(const HLSCache&) = delete;
    HLSCache& operator=(const HLSCache&) = delete;

    struct Lookup {
        enum class State { ready, pending, failed } state = State::pending;
        std::string folder;  // ready: the rendition's folder
        util::Error error;   // failed: why; Errc::invalid for a video HLS cannot carry,
                             // Errc::busy when the queue is full
    };
    // The rendition of the video, or its job started (or joined) when there is none.
    Lookup Get(const std::string& hash);

    // Drops a rendition whose files went missing, so that the next Get makes it again.
    void forget(const std::string& hash);

    // Stops the workers and ends running jobs.
    void Stop();

    // Bytes the renditions on disk take.
    int64_t bytes() const;

private:
    struct Entry {
        int64_t bytes = 0;
        std::list<std::string>::iterator lru;  // position in lru_, front = most recent
    };
    struct Failure {
        util::Error error;
        std::chrono::steady_clock::time_point at;
    };

    void load();
    void worker_loop();
    void run(const std::string& hash);
    util::Result<int64_t> produce(const std::string& hash, const std::string& folder);
    // Removes least recently used renditions (never keep) until the budget holds; under mu_,
    // returns the folders to delete outside it.
    std::vector<std::string> evict(const std::string& keep);
    void remember(const std::string& hash, util::Error error);  // under mu_
    std::string folder_of(const std::string& hash) const;

    const Options opts_;
    const std::unique_ptr<HLSSegmenter> segmenter_;
    const SourceWriter source_;
    const std::unique_ptr<storage::RenditionStore> shared_;  // null: renditions are this process's alone

    // Guards everything below; never held across a job, a file removal or a callback.
    mutable std::mutex mu_;
    std::condition_variable queued_;
    std::map<std::string, Entry> entries_;
    std::list<std::string> lru_;
    int64_t bytes_ = 0;
    std::set<std::string> jobs_;     // queued or running
    std::deque<std::string> queue_;  // waiting, oldest first
    std::map<std::string, Failure> failures_;
    bool stopped_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace transcoding
