/*
 * Reads a secret key from text or from a file, creating the file when there is none. A new key is
 * written and then read back through the same parser as an old one, so what the caller gets is
 * what the disk holds. Exclusive creation settles a race between two processes: the loser reads
 * the winner's file. Keys leave here as hex, after a check that they are valid on the curve.
 */
#include "nostr/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "crypto/hash.h"
#include "crypto/secp256k1.h"
#include "nostr/bech32.h"

namespace nostr {
namespace {

std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Reads errno, so it must run before any further system call, such as close, can overwrite it.
util::Error os_error(const std::string& what) { return util::Error(what + ": " + std::strerror(errno)); }

util::Result<std::string> read_small(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error("open");
    std::string data;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto e = os_error("read");
            ::close(fd);
            return e;
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        // Stops an endless or wrong file from filling memory; with 512-byte reads the result stays
        // within 4608 bytes.
        if (data.size() > 4096) break;  // no key file is this long
    }
    ::close(fd);
    return data;
}

// O_EXCL makes the open fail when the path exists, so an existing key is never overwritten. On a
// failed write or sync the partial file is removed, since a later start would refuse it instead of
// replacing it.
util::Status write_new(const std::string& path, const std::string& text) {
    std::error_code ec;
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) return util::Error("create " + parent.string() + ": " + ec.message());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return os_error("create");
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes written counts as failure, as retrying could loop forever.
        if (n <= 0) {
            auto e = os_error("write");
            ::close(fd);
            ::unlink(path.c_str());
            return e;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        auto e = os_error("sync");
        ::unlink(path.c_str());
        return e;
    }
    return util::ok();
}

}  // namespace

util::Result<std::string> parse_secret_key(std::string_view text) {
    text = trim(text);
    std::string hex;
    // The forms cannot be confused: 'n' is no hex digit, and an nsec of 32 bytes has 4 + 1 + 52 +
    // 6 = 63 characters.
    if (text.starts_with("nsec1")) {
        auto decoded = decode_nsec(text);
        if (!decoded) return util::wrap("invalid nsec", util::Error(decoded.error().message()));
        hex = *decoded;
    } else if (text.size() == 64) {
        hex = std::string(text);
    } else {
        return util::Error("not a secret key (want 64 hex characters or an nsec)");
    }
    std::string raw;
    if (!crypto::from_hex(hex, raw) || raw.size() != 32)
        return util::Error("not a secret key (want 64 hex characters or an nsec)");
    // 32 bytes are not enough: a secp256k1 key must also be at least 1 and below the group order.
    if (!crypto::valid_secret_key(raw)) return util::Error("not a valid secp256k1 secret key");
    return crypto::to_hex(raw);
}

util::Result<std::string> load_or_create_key(const std::string& path) {
    auto fail = [&](const util::Error& e) { return util::wrap("gateway key file " + path, e); };
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        // exists also returns false when the path cannot be examined; that must not be taken for a
        // missing file.
        if (ec) return fail(util::Error(ec.message()));
        // A failure with the file now present means another start made it first: read theirs.
        if (auto st = write_new(path, crypto::to_hex(crypto::generate_secret_key()) + "\n");
            !st && !std::filesystem::exists(path, ec))
            return fail(st.error());
    }
    auto text = read_small(path);
    if (!text) return fail(text.error());
    auto key = parse_secret_key(*text);
    if (!key) return fail(key.error());
    return key;
}

}  // namespace nostr
