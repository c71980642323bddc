/*
 * Parses HLS playlist text into a MediaPlaylist and writes one back out as text. The parser goes
 * through the input once, line by line, pairs each duration with the URI line after it, and
 * returns a complete playlist or the first error. The renderer takes only the init name, segment
 * names and durations from that result; the other tags are constants or computed. One name check
 * serves both the parser and the content type lookup, so a segment name that parses also has a
 * content type.
 */
#include "streaming/hls_playlist.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace streaming {
namespace {

constexpr std::string_view kInit = "init.mp4";

util::Error invalid(std::string_view why) {
    return util::Error(util::Errc::invalid, "invalid playlist: " + std::string(why));
}

// Accepts one to nine digits between prefix and extension: "segment_0.m4s" and "segment_12.m4s"
// pass, "segment_012.m4s" and "segment_.m4s" do not.
bool segment_name(std::string_view name) {
    constexpr std::string_view kPre = "segment_", kExt = ".m4s";
    if (!name.starts_with(kPre) || !name.ends_with(kExt)) return false;
    // The prefix ends in '_' and the extension starts with '.', so the two matches cannot overlap
    // and this length cannot wrap below zero.
    const std::string_view n = name.substr(kPre.size(), name.size() - kPre.size() - kExt.size());
    if (n.empty() || n.size() > 9 || (n.size() > 1 && n.front() == '0')) return false;
    for (char c : n)
        if (c < '0' || c > '9') return false;
    return true;
}

// "#EXTINF:<duration>,[<title>]"
bool extinf(std::string_view value, double& out) {
    const auto comma = value.find(',');
    if (comma == std::string_view::npos) return false;
    const std::string_view num = value.substr(0, comma);
    double d = 0;
    // The fixed format refuses exponents, and the end check below refuses trailing characters.
    // from_chars also reads "inf" and "nan", hence the isfinite test.
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), d, std::chars_format::fixed);
    // At least a millisecond, so that it is still positive as the served text writes it.
    if (ec != std::errc() || end != num.data() + num.size() || !std::isfinite(d) || d < 0.001 || d > 86400)
        return false;
    // Written only on success, so a rejected value leaves the caller's duration as it was.
    out = d;
    return true;
}

}  // namespace

double MediaPlaylist::TotalDuration() const {
    double total = 0;
    for (const auto& s : segments) total += s.duration;
    return total;
}

int MediaPlaylist::TargetDuration() const {
    double longest = 0;
    for (const auto& s : segments) longest = std::max(longest, s.duration);
    // Rounding keeps order, so rounding the longest duration covers the shorter ones: 4.2 and 6.5
    // give 7. A longest of 0.3 rounds to 0 and is raised to 1.
    return std::max(1, static_cast<int>(std::lround(longest)));
}

util::Result<MediaPlaylist> parse_media_playlist(std::string_view text) {
    MediaPlaylist p;
    bool header = false, ended = false, pending = false;
    double duration = 0;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline consumes the rest of the text, which ends the loop.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (!header) {
            if (line != "#EXTM3U") return invalid("no #EXTM3U header");
            header = true;
            continue;
        }
        // Blank lines were skipped above, so they may still follow the end tag.
        if (ended) return invalid("text after #EXT-X-ENDLIST");
        if (line.starts_with("#EXTINF:")) {
            if (pending) return invalid("#EXTINF without a URI");
            if (!extinf(line.substr(8), duration)) return invalid("bad duration");
            pending = true;
        } else if (line.starts_with("#EXT-X-MAP:")) {
            constexpr std::string_view kWant = "#EXT-X-MAP:URI=\"init.mp4\"";
            // The whole line must match, so a further attribute is refused; a second map line
            // fails because init is already set.
            if (line != kWant || !p.init.empty()) return invalid("unexpected init section");
            p.init = std::string(kInit);
        } else if (line == "#EXT-X-ENDLIST") {
            ended = true;
        } else if (line.front() == '#') {
            // Other tags (version, target duration, sequence, playlist type) are rewritten.
            continue;
        } else {
            if (!pending) return invalid("URI without #EXTINF");
            if (!segment_name(line)) return invalid("unexpected segment name");
            if (p.segments.size() >= 1000000) return invalid("too many segments");
            p.segments.push_back({duration, std::string(line)});
            pending = false;
        }
    }
    if (!header) return invalid("no #EXTM3U header");
    if (pending) return invalid("#EXTINF without a URI");
    if (!ended) return invalid("no #EXT-X-ENDLIST");
    if (p.init.empty()) return invalid("no init section");
    if (p.segments.empty()) return invalid("no segment");
    return p;
}

std::string render_media_playlist(const MediaPlaylist& playlist, std::string_view prefix) {
    std::string out = "#EXTM3U\n#EXT-X-VERSION:7\n";
    out += "#EXT-X-TARGETDURATION:" + std::to_string(playlist.TargetDuration()) + "\n";
    out += "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n";
    out += "#EXT-X-MAP:URI=\"";
    out += prefix;
    out += playlist.init + "\"\n";
    for (const auto& s : playlist.segments) {
        char extinf[64];
        // Six decimals keep the shortest accepted duration, 0.001, above zero. The longest, 86400,
        // needs 22 characters, well within the buffer.
        std::snprintf(extinf, sizeof extinf, "#EXTINF:%.6f,\n", s.duration);
        out += extinf;
        out += prefix;
        out += s.name;
        out += '\n';
    }
    out += "#EXT-X-ENDLIST\n";
    return out;
}

std::string segment_content_type(std::string_view name) {
    if (name == kInit) return "video/mp4";
    if (segment_name(name)) return "video/iso.segment";
    return "";
}

}  // namespace streaming
