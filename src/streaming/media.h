// What a stored file is as media: video or not, its MIME type, its estimated play time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace streaming {

// The streaming description of one stored file (carried by the upload record of a video).
struct FileInfo {
    std::string Name;
    int64_t Size = 0;
    int ChunkCount = 0;   // 1 for a file stored whole
    int ChunkSize = 0;    // the file size for a file stored whole
    double Duration = 0;  // seconds
    bool IsVideo = false;
    std::string MimeType;
};

// The part of name from its last "." to the end, lowercased; empty when no "." follows the
// last "/". "a.tar.gz" -> ".gz".
std::string file_extension(std::string_view name);

// MIME type for a lowercased extension such as ".png" (a built-in table of web types, extended
// from the system MIME database); empty when unknown. Thread-safe.
std::string mime_type_by_extension(std::string_view ext);

// The extension of a MIME type in the built-in table (parameters after ';' ignored), the
// shortest where several share it (".jpg"); empty when unknown.
std::string extension_by_mime_type(std::string_view mime);

// Video flag by extension (.mp4 .mkv .avi .mov .wmv .flv .webm .m4v .3gp .ts) and the MIME type;
// unknown types fall back to "video/mp4" for videos, else "application/octet-stream".
std::pair<bool, std::string> DetectMediaType(std::string_view file_name);

// The type of a file from its first bytes (kSniffBytes are enough): images, audio, video, PDF
// and archives by their signatures; empty when none matches. Text is never guessed. Pure.
inline constexpr std::size_t kSniffBytes = 16;
std::string sniff_media_type(std::string_view head);

// The type of a stored file by its name's extension, else the type it was stored with when
// that is specific (not empty, not application/octet-stream); empty when neither says (the
// first bytes may, see SniffMediaType).
std::string stored_media_type(std::string_view file_name, std::string_view stored_type);

// Seconds of play time guessed from the size and an assumed bit rate per container; at least 10.
double EstimateVideoDuration(int64_t file_size, std::string_view file_name);

}  // namespace streaming
