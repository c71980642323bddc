// Media types from the first bytes of a file, for files whose name says nothing.
#include <array>

#include "streaming/media.h"

namespace streaming {
namespace {

struct Signature {
    std::size_t offset;
    std::string_view bytes;
    std::string_view type;
};

using namespace std::string_view_literals;

// Binary signatures only: text is never guessed, so content that looks like a page is never
// given a type a browser would run.
constexpr std::array<Signature, 16> kSignatures{{
    {0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
    {0, "\xff\xd8\xff"sv, "image/jpeg"},
    {0, "GIF87a"sv, "image/gif"},
    {0, "GIF89a"sv, "image/gif"},
    {0, "%PDF-"sv, "application/pdf"},
    {0, "OggS"sv, "audio/ogg"},
    {0, "fLaC"sv, "audio/flac"},
    {0, "ID3"sv, "audio/mpeg"},
    {0, "\x1a\x45\xdf\xa3"sv, "video/webm"},
    {0, "PK\x03\x04"sv, "application/zip"},
    {0, "\x1f\x8b"sv, "application/gzip"},
    {0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"},
    {0, "BM"sv, "image/bmp"},
    {4, "ftypqt"sv, "video/quicktime"},
    {4, "ftypM4A"sv, "audio/mp4"},
    {4, "ftyp"sv, "video/mp4"},
}};

bool at(std::string_view head, std::size_t offset, std::string_view bytes) {
    return head.size() >= offset + bytes.size() && head.substr(offset, bytes.size()) == bytes;
}

}  // namespace

std::string sniff_media_type(std::string_view head) {
    if (at(head, 0, "RIFF") && at(head, 8, "WEBP")) return "image/webp";
    if (at(head, 0, "RIFF") && at(head, 8, "WAVE")) return "audio/wav";
    if (at(head, 0, "RIFF") && at(head, 8, "AVI ")) return "video/x-msvideo";
    if (at(head, 4, "ftypavif")) return "image/avif";
    for (const auto& s : kSignatures)
        if (at(head, s.offset, s.bytes)) return std::string(s.type);
    return {};
}

}  // namespace streaming
