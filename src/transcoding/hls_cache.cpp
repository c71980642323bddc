/*
 * Keeps HLS renditions of stored videos on disk, one folder per file hash, within a byte budget.
 * Get answers from memory and, for an unknown hash, queues a job; a worker thread takes it through
 * run, which has produce fill a work folder from the shared store or the segmenter, renames it
 * into place and only then publishes the entry. mu_ guards the entries, recency list, jobs, queue
 * and failures, and is not held during that work. The cache folder is scanned once, before the
 * workers start.
 */
#include "transcoding/hls_cache.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "log/log.h"
#include "transcoding/process.h"

namespace transcoding {
namespace fs = std::filesystem;

namespace {

// Such a string has no separator or dot, so joined to opts_.dir it names a direct child and cannot
// be mistaken for .work.
bool is_hash(const std::string& s) {
    return s.size() == 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

int64_t folder_bytes(const fs::path& folder) {
    int64_t total = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const auto n = e.is_regular_file(ec) ? e.file_size(ec) : 0;
        if (!ec) total += static_cast<int64_t>(n);
    }
    return total;
}

// A fresh folder under parent that only this process enters.
util::Result<std::string> fresh_folder(const fs::path& parent, const char* prefix) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return util::Error("failed to create HLS work folder: " + ec.message());
    std::string templ = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr)
        return util::Error(std::string("failed to create HLS work folder: ") + std::strerror(errno));
    return templ;
}

}  // namespace

HLSCache::HLSCache(Options opts, std::unique_ptr<HLSSegmenter> segmenter, SourceWriter source,
                   std::unique_ptr<storage::RenditionStore> shared)
    : opts_(std::move(opts)), segmenter_(std::move(segmenter)), source_(std::move(source)), shared_(std::move(shared)) {
    load();
    const int n = std::max(1, opts_.workers);
    for (int i = 0; i < n; ++i) workers_.emplace_back([this] { worker_loop(); });
}

HLSCache::~HLSCache() { Stop(); }

std::string HLSCache::folder_of(const std::string& hash) const { return (fs::path(opts_.dir) / hash).string(); }

void HLSCache::load() {
    const fs::path dir(opts_.dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    // What an interrupted run left: work folders and renditions that never got a playlist.
    fs::remove_all(dir / ".work", ec);
    struct Found {
        std::string hash;
        int64_t bytes;
        fs::file_time_type used;
    };
    std::vector<Found> found;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (!e.is_directory(ec)) continue;
        const fs::path playlist = e.path() / kPlaylistName;
        if (!is_hash(name) || !fs::is_regular_file(playlist, ec)) {
            fs::remove_all(e.path(), ec);
            continue;
        }
        found.push_back({name, folder_bytes(e.path()), fs::last_write_time(playlist, ec)});
    }
    // Newest playlist first, so that appending below leaves the least recent rendition at the
    // back, where evict takes it.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.used > b.used; });
    std::vector<std::string> gone;
    {
        std::lock_guard l(mu_);
        for (const auto& f : found) {
            lru_.push_back(f.hash);
            entries_[f.hash] = Entry{f.bytes, std::prev(lru_.end())};
            bytes_ += f.bytes;
        }
        gone = evict("");
    }
    for (const auto& g : gone) fs::remove_all(g, ec);
}

HLSCache::Lookup HLSCache::Get(const std::string& hash) {
    Lookup out;
    if (!is_hash(hash)) {
        out.state = Lookup::State::failed;
        out.error = util::Error(util::Errc::invalid, "invalid file hash");
        return out;
    }
    std::lock_guard l(mu_);
    if (auto it = entries_.find(hash); it != entries_.end()) {
        lru_.splice(lru_.begin(), lru_, it->second.lru);
        out.state = Lookup::State::ready;
        out.folder = folder_of(hash);
        return out;
    }
    // jobs_ holds queued and running hashes alike, so a video is not segmented twice at once. The
    // caller gets the same untouched Lookup as after queueing.
    if (jobs_.count(hash) != 0) return out;
    if (auto f = failures_.find(hash); f != failures_.end()) {
        // A recent failure is repeated without new work; once failure_memory has passed it is
        // forgotten and the hash may be queued afresh.
        if (std::chrono::steady_clock::now() - f->second.at < opts_.failure_memory) {
            out.state = Lookup::State::failed;
            out.error = f->second.error;
            return out;
        }
        failures_.erase(f);
    }
    // Only waiting jobs count towards the capacity, as a running one has left queue_. This refusal
    // is not remembered, so a later call can succeed.
    if (stopped_ || queue_.size() >= kQueueCapacity) {
        out.state = Lookup::State::failed;
        out.error = util::Error(util::Errc::busy, "too many videos are being prepared for HLS");
        return out;
    }
    jobs_.insert(hash);
    queue_.push_back(hash);
    queued_.notify_one();
    return out;
}

// Drops the entry but leaves the folder on disk; the next Get can queue the hash again, and run
// then replaces the folder.
void HLSCache::forget(const std::string& hash) {
    std::lock_guard l(mu_);
    auto it = entries_.find(hash);
    if (it == entries_.end()) return;
    bytes_ -= it->second.bytes;
    lru_.erase(it->second.lru);
    entries_.erase(it);
}

int64_t HLSCache::bytes() const {
    std::lock_guard l(mu_);
    return bytes_;
}

void HLSCache::Stop() {
    {
        std::lock_guard l(mu_);
        if (stopped_ && workers_.empty()) return;
        stopped_ = true;
        for (const auto& h : queue_) jobs_.erase(h);
        queue_.clear();
    }
    queued_.notify_all();
    // Called before the joins, since a worker may still be inside segment.
    segmenter_->Stop();
    for (auto& w : workers_)
        if (w.joinable()) w.join();
    workers_.clear();
}

void HLSCache::worker_loop() {
    if (opts_.nice != 0)
        if (auto st = set_thread_nice(opts_.nice); !st)
            logx::logf("Warning: could not set HLS segmenting nice level {}: {}", opts_.nice, st.error().message());
    for (;;) {
        std::string hash;
        {
            std::unique_lock l(mu_);
            queued_.wait(l, [&] { return stopped_ || !queue_.empty(); });
            if (stopped_) return;
            hash = std::move(queue_.front());
            queue_.pop_front();
        }
        run(hash);
    }
}

util::Result<int64_t> HLSCache::produce(const std::string& hash, const std::string& folder) {
    bool fetched = false;
    if (shared_) {
        auto got = shared_->Get(hash, folder);
        if (!got) logx::logf("Warning: Failed to fetch HLS rendition of {}: {}", hash, got.error().message());
        // A failed fetch and a missing rendition are treated alike: the video is segmented here.
        fetched = got && *got;
    }
    std::error_code ec;
    if (!fetched) {
        const std::string input = (fs::path(folder) / "input").string();
        if (auto st = source_(hash, input); !st) return util::wrap("failed to read the stored video", st.error());
        auto st = segmenter_->segment(input, folder);
        // Removed before the folder is measured and stored, or the source video would count
        // towards the rendition and be shared with it.
        fs::remove(input, ec);
        if (!st) return st.error();
    }
    if (!fs::is_regular_file(fs::path(folder) / kPlaylistName, ec)) return util::Error("segmenter wrote no playlist");
    const int64_t bytes = folder_bytes(folder);
    // Refused before it is stored or published, since keeping it would push out every other
    // rendition and still not fit.
    if (bytes > opts_.budget)
        return util::Error("the HLS rendition (" + std::to_string(bytes) + " bytes) is larger than the HLS cache (" +
                           std::to_string(opts_.budget) + " bytes)");
    // A fetched rendition came from this store and need not go back. A failed Put only costs a
    // warning.
    if (shared_ && !fetched)
        if (auto put = shared_->Put(hash, folder); !put)
            logx::logf("Warning: Failed to store HLS rendition of {}: {}", hash, put.error().message());
    return bytes;
}

void HLSCache::run(const std::string& hash) {
    const fs::path work = fs::path(opts_.dir) / ".work";
    auto folder = fresh_folder(work, "job-");
    util::Result<int64_t> made = folder ? produce(hash, *folder) : util::Result<int64_t>(folder.error());
    std::error_code ec;
    if (made) {
        const std::string final = folder_of(hash);
        // A folder left by forget may still be here, and a rename onto a non-empty folder fails.
        // The work folder lies under the same directory so that the rename can normally move it
        // whole.
        fs::remove_all(final, ec);
        fs::rename(*folder, final, ec);
        if (ec) made = util::Error("failed to keep the HLS rendition: " + ec.message());
    }
    if (folder) fs::remove_all(*folder, ec);
    std::vector<std::string> gone;
    {
        std::lock_guard l(mu_);
        // Ending the job and adding the entry under one lock leaves no moment in which Get sees
        // neither and queues the hash again. Since Get queues only hashes without an entry, bytes_
        // does not count a rendition twice.
        jobs_.erase(hash);
        if (made) {
            lru_.push_front(hash);
            entries_[hash] = Entry{*made, lru_.begin()};
            bytes_ += *made;
            gone = evict(hash);
        } else {
            remember(hash, made.error());
        }
    }
    for (const auto& g : gone) fs::remove_all(g, ec);
    if (made)
        logx::logf("HLS rendition of {} ready ({} bytes)", logx::short_id(hash), *made);
    else
        logx::logf("HLS segmenting of {} failed: {}", logx::short_id(hash), failure_text(made.error()));
}

std::vector<std::string> HLSCache::evict(const std::string& keep) {
    std::vector<std::string> gone;
    // With a budget of 100 and sizes 50, 40 and 40, newest first, the total of 130 loses the last
    // 40 and stops at 90. The caller holds mu_ and deletes the returned paths after releasing it,
    // as deletion can be slow.
    while (bytes_ > opts_.budget && !lru_.empty()) {
        const std::string victim = lru_.back();
        if (victim == keep) break;
        lru_.pop_back();
        bytes_ -= entries_[victim].bytes;
        entries_.erase(victim);
        // Renamed away at once, so a new rendition of the same video is never the one removed.
        std::error_code ec;
        const fs::path trash = fs::path(opts_.dir) / ".work" / ("evicted-" + victim);
        fs::create_directories(trash.parent_path(), ec);
        fs::remove_all(trash, ec);
        fs::rename(folder_of(victim), trash, ec);
        gone.push_back(ec ? folder_of(victim) : trash.string());
    }
    return gone;
}

void HLSCache::remember(const std::string& hash, util::Error error) {
    // Makes space by scanning for the oldest failure, so the map stays within kFailuresKept.
    if (failures_.size() >= kFailuresKept) {
        auto oldest = failures_.begin();
        for (auto it = failures_.begin(); it != failures_.end(); ++it)
            if (it->second.at < oldest->second.at) oldest = it;
        failures_.erase(oldest);
    }
    failures_[hash] = Failure{std::move(error), std::chrono::steady_clock::now()};
}

}  // namespace transcoding
