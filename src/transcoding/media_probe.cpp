/*
 * Reads ffprobe's JSON into a MediaProbe and judges whether its streams fit HLS. parse_probe first
 * holds the container against kInputFormats, then takes the duration and walks the streams for the
 * first video and audio codecs. The container and a video codec are required; a missing duration
 * or audio track leaves that field at its default.
 */
#include "transcoding/media_probe.h"

#include <cmath>
#include <cstdlib>

#include "json/json.h"

namespace transcoding {
namespace {

// The accepted demuxer behind ffprobe's format name, a comma-separated list of the names the
// demuxer answers to ("mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm").
std::string accepted_demuxer(std::string_view format_name) {
    // Only the first name counts. For "matroska,webm" that is "matroska": the loop compares it
    // with "mov", drops four characters and matches the next entry.
    std::string_view first = format_name.substr(0, format_name.find(','));
    std::string_view list = kInputFormats;
    while (!list.empty()) {
        const auto comma = list.find(',');
        if (list.substr(0, comma) == first) return std::string(first);
        // The last entry has no comma; substr with npos has already compared it whole.
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return "";
}

// A missing key and a value that is not a string both give "", so callers need only one check.
std::string text(const json::Value& v, const char* key) {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

util::Result<MediaProbe> parse_probe(std::string_view output) {
    auto v = json::parse(output);
    if (!v || !v->is_object()) return util::Error(util::Errc::invalid, "invalid probe output");
    auto format = v->find("format");
    if (format == v->end() || !format->is_object()) return util::Error(util::Errc::invalid, "invalid probe output");
    const std::string name = text(*format, "format_name");
    MediaProbe p;
    p.demuxer = accepted_demuxer(name);
    if (p.demuxer.empty()) return util::Error(util::Errc::invalid, "unsupported container: " + name);
    // ffprobe prints the duration as text ("24.000000").
    const std::string duration = text(*format, "duration");
    if (!duration.empty()) {
        char* end = nullptr;
        const double d = std::strtod(duration.c_str(), &end);
        // "N/A" leaves end at the start, and "inf" parses but is not finite; both keep the
        // duration at 0.
        if (end != duration.c_str() && std::isfinite(d) && d > 0) p.duration = d;
    }
    auto streams = v->find("streams");
    if (streams != v->end() && streams->is_array()) {
        for (const auto& s : *streams) {
            if (!s.is_object()) continue;
            const std::string type = text(s, "codec_type");
            // Cover pictures are video streams to ffprobe; they are not the film.
            bool picture = false;
            if (auto d = s.find("disposition"); d != s.end() && d->is_object()) {
                auto a = d->find("attached_pic");
                picture = a != d->end() && a->is_number_integer() && a->get<int64_t>() == 1;
            }
            // The empty checks keep the first stream that names a codec; later ones are ignored.
            if (type == "video" && !picture && p.video.empty())
                p.video = text(s, "codec_name");
            else if (type == "audio" && p.audio.empty())
                p.audio = text(s, "codec_name");
        }
    }
    if (p.video.empty()) return util::Error(util::Errc::invalid, "no video stream");
    return p;
}

bool hls_safe(const MediaProbe& p) {
    const bool video = p.video == "h264" || p.video == "hevc";
    const bool audio = p.audio.empty() || p.audio == "aac" || p.audio == "mp3" || p.audio == "ac3";
    return video && audio;
}

}  // namespace transcoding
