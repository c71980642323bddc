/*
 * Turns one stored video into a folder of HLS files by running ffprobe and then ffmpeg on it. The
 * probe result picks the route: streams that hls_safe accepts are copied, others are encoded or
 * refused, depending on the transcode flag. The playlist ffmpeg leaves behind is then parsed,
 * checked against the files on disk and written anew under kPlaylistName. Both programs run in one
 * ProcessSet, so Stop() can end a job at either stage.
 */
#include "transcoding/hls_ffmpeg.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "streaming/hls_playlist.h"
#include "transcoding/media_tools.h"

namespace transcoding {
namespace fs = std::filesystem;

namespace {

// Kept apart from kPlaylistName, so the final name appears only once the rewrite has checked the
// segments.
constexpr const char* kMuxerPlaylist = "index.m3u8";
// ffmpeg's playlist is a few lines per segment; anything larger is not its.
constexpr std::uintmax_t kMaxPlaylistBytes = 64 << 20;

class FFmpegSegmenter final : public HLSSegmenter {
public:
    FFmpegSegmenter(MediaPrograms tools, bool transcode) : tools_(std::move(tools)), transcode_(transcode) {}

    util::Status segment(const std::string& input, const std::string& folder) override {
        auto in = MediaInput::open(input, true);
        if (!in) return in.error();
        // The probe works in a temporary folder inside this one and deletes it on return, before
        // ffmpeg starts.
        auto probe = probe_input(programs_, tools_, *in, folder);
        if (!probe) return util::Error(util::Errc::invalid, "not a playable video: " + failure_text(probe.error()));
        const bool safe = hls_safe(*probe);
        if (!safe && !transcode_)
            return util::Error(util::Errc::invalid, "video " + probe->video +
                                                        (probe->audio.empty() ? "" : " with audio " + probe->audio) +
                                                        " needs transcoding for HLS, and transcoding is off");
        // The question mark makes audio optional, so a silent video still maps. Other tracks, such
        // as subtitles, are left out.
        std::vector<std::string> args = {"-map", "0:v:0", "-map", "0:a:0?"};
        if (safe) {
            args.insert(args.end(), {"-c", "copy"});
            // Apple players want HEVC in MP4 tagged hvc1, while ffmpeg would write hev1 by
            // default.
            if (probe->video == "hevc") args.insert(args.end(), {"-tag:v", "hvc1"});
        } else {
            // Segments can only start at key frames, so one is forced each time t reaches n_forced
            // * 6: at 0, 6, 12 seconds and so on.
            const std::string keys = "expr:gte(t,n_forced*" + std::to_string(kSegmentSeconds) + ")";
            args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p",
                                     "-force_key_frames", keys, "-c:a", "aac", "-b:a", "128k", "-ac", "2"});
        }
        // The names are relative and land in the job's folder because run_f_fmpeg makes it the
        // working directory.
        args.insert(args.end(), {"-f", "hls", "-hls_time", std::to_string(kSegmentSeconds), "-hls_playlist_type", "vod",
                                 "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
                                 "-hls_segment_filename", "segment_%d.m4s", kMuxerPlaylist});
        auto run = run_f_fmpeg(programs_, tools_, *in, *probe, args, folder, safe ? kRemuxDeadline : kEncodeDeadline);
        if (!run) return util::wrap("ffmpeg failed", util::Error(failure_text(run.error())));
        return rewrite_playlist(folder);
    }

    void Stop() override { programs_.kill_all(); }

private:
    // ffmpeg's playlist read, checked against the files it names, and replaced by ours.
    static util::Status rewrite_playlist(const std::string& folder) {
        const fs::path dir(folder), from = dir / kMuxerPlaylist;
        std::error_code ec;
        const auto size = fs::file_size(from, ec);
        if (ec || size > kMaxPlaylistBytes) return util::Error("ffmpeg wrote no playlist");
        std::ifstream f(from, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(f)), {});
        auto playlist = streaming::parse_media_playlist(text);
        if (!playlist) return util::wrap("ffmpeg's playlist", playlist.error());
        if (!fs::is_regular_file(dir / playlist->init, ec)) return util::Error("ffmpeg wrote no init section");
        // A playlist naming a missing segment would fail only during playback, so the job fails
        // here instead.
        for (const auto& s : playlist->segments)
            if (!fs::is_regular_file(dir / s.name, ec)) return util::Error("ffmpeg did not write " + s.name);
        const std::string out = streaming::render_media_playlist(*playlist, "segment/");
        {
            std::ofstream o(dir / kPlaylistName, std::ios::binary | std::ios::trunc);
            o << out;
            // Flushing here brings out a write error, such as a full disk, while it can still fail
            // the job.
            if (!o.flush()) return util::Error("failed to write the playlist");
        }
        fs::remove(from, ec);
        return util::ok();
    }

    const MediaPrograms tools_;
    const bool transcode_;
    ProcessSet programs_;
};

}  // namespace

util::Result<std::unique_ptr<HLSSegmenter>> new_f_fmpeg_segmenter(bool transcode) {
    auto ffmpeg = look_path("ffmpeg");
    if (!ffmpeg) return util::wrap("ffmpeg not found in PATH", ffmpeg.error());
    auto ffprobe = look_path("ffprobe");
    if (!ffprobe) return util::wrap("ffmpeg not found in PATH", ffprobe.error());
    return std::unique_ptr<HLSSegmenter>(
        std::make_unique<FFmpegSegmenter>(MediaPrograms{std::move(*ffmpeg), std::move(*ffprobe)}, transcode));
}

}  // namespace transcoding
