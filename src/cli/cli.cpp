/*
 * Turns the program's arguments into one of five client commands, each a function that checks its
 * arguments, talks to the gateway and returns the exit status. login signs a challenge with the
 * key from the key file and saves the session it gets; the other four start from logged_in, which
 * loads that session into a Client, so a login has to come first. upload feeds its request body
 * piece by piece from an open file, while get continues a partial file and hashes the bytes as
 * they pass. Arguments are checked before the network is touched, so wrong usage sends nothing.
 */
#include "cli/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/client.h"
#include "cli/progress.h"
#include "cli/session.h"
#include "crypto/hash.h"
#include "nostr/event.h"
#include "nostr/identity.h"

namespace cli {
namespace {

using nlohmann::json;

constexpr const char* kUsage =
    "Usage:\n"
    "  quenlow login --server URL --key-file FILE   log in with a Nostr secret key (hex or nsec)\n"
    "  quenlow upload [--private] FILE...           upload files and print their links\n"
    "  quenlow get HASH [-o FILE]                   download a file (resumes a partial FILE)\n"
    "  quenlow ls                                   list your files\n"
    "  quenlow rm HASH                              delete one of your files\n"
    "Exit status: 0 done, 1 failed (server down, refused, bad key), 2 wrong usage.\n";

// Returns the status for wrong usage, so a caller can write "return usage(...)". An empty
// complaint prints the usage text alone.
int usage(const std::string& complaint) {
    if (!complaint.empty()) std::fprintf(stderr, "quenlow: %s\n", complaint.c_str());
    std::fputs(kUsage, stderr);
    return 2;
}

// Returns the status for a failure, so an error path is one "return fail(...)"; files or other
// resources must be released before that.
int fail(const std::string& message) {
    std::fprintf(stderr, "quenlow: %s\n", message.c_str());
    return 1;
}

// The gateway's error text: the envelope's message and details, a LoginResponse message, or
// the plain-text body.
std::string server_error(const Response& r) {
    // With exceptions off, a body that is not JSON gives a discarded value. is_object() is false
    // for it, so it ends in the plain-text branch.
    auto j = json::parse(r.body, nullptr, false);
    std::string text;
    if (j.is_object() && j.contains("error") && j["error"].is_object()) {
        const auto& e = j["error"];
        text = e.value("message", "");
        // Message "refused" with details "too large" becomes "refused: too large"; without details
        // the message stands alone.
        if (auto d = e.value("details", ""); !d.empty()) text += ": " + d;
    } else if (j.is_object() && j.contains("message") && j["message"].is_string()) {
        text = j["message"].get<std::string>();
    } else {
        text = r.body;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // A whole HTML error page would flood the terminal, so plain text is cut at 200 bytes.
        if (text.size() > 200) text = text.substr(0, 200) + "...";
    }
    // Status 404 with the text "not found" reads "the server answered 404: not found"; with no
    // text the colon is left out too.
    return fmt::format("the server answered {}{}{}", r.status, text.empty() ? "" : ": ", text);
}

util::Result<std::string> read_key_file(const std::string& path) {
    struct stat st {};
    // The mask covers the group and other bits: mode 0640 warns, 0600 does not. It is just a
    // warning, the key is still read. When stat fails, the open below reports the error.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        std::fprintf(stderr, "quenlow: warning: key file %s can be read by other users; chmod 600 %s\n", path.c_str(),
                     path.c_str());
    std::ifstream in(path);
    if (!in) return util::Error("cannot read key file " + path + ": " + std::strerror(errno));
    std::stringstream ss;
    ss << in.rdbuf();
    auto key = nostr::parse_secret_key(ss.str());
    // Wrapped with the path, so the message tells which file holds the bad key.
    if (!key) return util::wrap("key file " + path, key.error());
    return key;
}

// What a command needs once a session is loaded. The client already holds the session's token, so
// the commands never add it themselves.
struct Logged {
    Session session;
    Client client;
};

// Fails when no session can be loaded or its server address does not parse. login saves the
// normalized text of the address, which ServerURL::parse accepts again here.
util::Result<Logged> logged_in() {
    auto s = load_session();
    if (!s) return s.error();
    auto url = ServerURL::parse(s->server);
    if (!url) return url.error();
    return Logged{*s, Client(*url, s->token)};
}

// Runs in a fixed order: read the key, fetch a challenge, sign it, post the signed event, save the
// session. The session is written last, so a login that fails before then leaves the saved one as
// it was.
int login(const std::vector<std::string>& args) {
    std::string server, key_file;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the argument after the flag and moves i past it, so the loop does not read the
        // value as a flag of its own. False means the flag was the last argument.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        if (a == "--server" || a == "-server") {
            if (!value(server)) return usage("--server needs a URL");
        } else if (a.starts_with("--server=")) {
            // 9 is the length of "--server=", as 11 is that of "--key-file=" below. The two
            // numbers must follow the flag names.
            server = a.substr(9);
        } else if (a == "--key-file" || a == "-key-file") {
            if (!value(key_file)) return usage("--key-file needs a file");
        } else if (a.starts_with("--key-file=")) {
            key_file = a.substr(11);
        } else {
            return usage("unknown argument to login: " + a);
        }
    }
    // Also catches an empty value such as "--server=". When a flag is repeated, the last value
    // counts.
    if (server.empty() || key_file.empty()) return usage("login needs --server URL and --key-file FILE");
    auto url = ServerURL::parse(server);
    if (!url) return fail(url.error().message());
    auto key = read_key_file(key_file);
    if (!key) return fail(key.error().message());

    Client client(*url);
    auto ch = client.send("GET", "/api/auth/challenge");
    if (!ch) return fail(ch.error().message());
    if (ch->status != 200) return fail(server_error(*ch));
    auto cj = json::parse(ch->body, nullptr, false);
    // The type is checked before get<std::string>() because that call throws on any other type.
    if (!cj.is_object() || !cj.contains("challenge") || !cj["challenge"].is_string())
        return fail("the server at " + url->text + " did not send a login challenge (is it a Quenlow gateway?)");
    const std::string challenge = cj["challenge"].get<std::string>();

    // The event a NIP-07 browser extension signs for the web page's login.
    nostr::Event ev;
    ev.kind = 22242;
    ev.created_at =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The signature covers both tags, which ties it to this one challenge and to this server's
    // address.
    ev.tags = {{"challenge", challenge}, {"relay", url->text}};
    ev.content = "";
    if (auto st = nostr::sign(ev, *key); !st) return fail("signing the login failed: " + st.error().message());
    json auth_event = {{"challenge", challenge}, {"event", nostr::event_to_value(ev)}};
    // The event goes out as a string that itself contains JSON, not as a nested object: dump() is
    // applied to it first, and again to the whole body when it is sent.
    json body = {{"auth_type", "nip07"}, {"auth_event", auth_event.dump()}};
    auto res = client.send("POST", "/api/auth/login", body.dump(), "application/json");
    if (!res) return fail(res.error().message());
    auto lj = json::parse(res->body, nullptr, false);
    // is_object() has to come before value(), which throws on anything but an object. A 200 answer
    // without "success": true still counts as a refusal.
    if (res->status != 200 || !lj.is_object() || !lj.value("success", false)) return fail(server_error(*res));
    // If the answer names no pubkey, the one in the signed event is used. A missing token becomes
    // "" and is refused on the next line, before anything is saved.
    Session s{url->text, lj.value("session_token", ""), lj.value("pubkey", ev.pubkey)};
    if (s.token.empty()) return fail("the server sent no session token");
    if (auto st = save_session(s); !st) return fail(st.error().message());
    std::fprintf(stderr, "Logged in to %s as %s\n", url->text.c_str(), s.pubkey.c_str());
    return 0;
}

// The boundary must not occur inside the uploaded file, and the file is not searched for it. 16
// random bytes make a clash practically impossible.
std::string random_boundary() {
    std::random_device rd;
    std::string raw(16, '\0');
    for (auto& c : raw) c = static_cast<char>(rd() & 0xFF);
    return "quenlow-" + crypto::to_hex(raw);
}

// A multipart form field name or file name as a quoted-string: quotes, backslashes and line
// breaks escaped the way browsers do.
std::string quoted(const std::string& name) {
    // A raw quote would end the filename parameter early and a raw line break would end the header
    // line. The name a"b.txt goes out as a%22b.txt.
    std::string out;
    for (char c : name) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

// Sends one file as a multipart form and prints its links. Returns 0 or 1 and reports its own
// errors, so upload can go on with the next file.
int upload_one(Logged& l, const std::string& path, bool make_private) {
    namespace fs = std::filesystem;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("cannot read " + path + ": " + std::strerror(errno));
    struct stat st {};
    // Checked on the open descriptor rather than on the path, so the type and size belong to the
    // very file that is read below. Folders and devices have no fixed size to announce and are
    // refused.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(path + " is not a regular file");
    }
    // The last path component alone is sent, so the server does not learn the local folders.
    const std::string name = fs::path(path).filename().string();
    const std::string boundary = random_boundary();
    // The access field comes before the file, so the server stores a private file private from
    // its first byte on.
    const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"access\"\r\n\r\n" +
                             (make_private ? "private" : "public") + "\r\n--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + quoted(name) +
                             "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    // The leading line break belongs to the delimiter, not to the file's content.
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    const auto file_size = static_cast<int64_t>(st.st_size);
    // Sent as the Content-Length, so it must equal what source delivers. A head of 300 bytes, a
    // file of 1000 and a tail of 50 make 1350.
    const int64_t total = static_cast<int64_t>(head.size()) + file_size + static_cast<int64_t>(tail.size());

    std::size_t head_at = 0, tail_at = 0;
    int64_t file_left = file_size;
    // Serves head, file and tail in turn. One call never crosses from one part into the next, so
    // it may return fewer than n bytes: with a 300-byte head the first call returns 300 even if n
    // is 262144. The counters live outside the lambda, so source works for a single request.
    BodySource source = [&](char* buf, std::size_t n) -> util::Result<std::size_t> {
        if (head_at < head.size()) {
            std::size_t k = std::min(n, head.size() - head_at);
            std::memcpy(buf, head.data() + head_at, k);
            head_at += k;
            return k;
        }
        if (file_left > 0) {
            // Capped at file_left, so a file that grows during the upload cannot push the body
            // past the announced total. If it shrinks, read returns 0, which Client::stream
            // reports as an error.
            ssize_t k = ::read(fd, buf, std::min<std::size_t>(n, static_cast<std::size_t>(file_left)));
            if (k < 0) return util::Error("reading " + path + ": " + std::strerror(errno));
            file_left -= k;
            return static_cast<std::size_t>(k);
        }
        std::size_t k = std::min(n, tail.size() - tail_at);
        std::memcpy(buf, tail.data() + tail_at, k);
        tail_at += k;
        return k;
    };
    std::fprintf(stderr, "Uploading %s (%s)\n", name.c_str(), format_bytes(file_size).c_str());
    ProgressBar bar(stderr, file_size);
    Progress progress = [&](int64_t sent) {
        // sent counts head and tail too, but the bar shows file bytes. With the sizes 300, 1000
        // and 50, sent 300 gives 0, and 1350 gives 1050, which is clamped to 1000.
        bar.update(std::clamp<int64_t>(sent - static_cast<int64_t>(head.size()), 0, file_size));
    };
    auto res =
        l.client.stream("POST", "/api/upload", "multipart/form-data; boundary=" + boundary, total, source, progress);
    ::close(fd);
    if (!res) {
        std::fputc('\n', stderr);
        return fail(res.error().message());
    }
    bar.finish(file_size);
    // Tested before the general error, since logging in again is the cure for this one.
    if (res->status == 401) return fail("the session has ended; log in again (quenlow login)");
    if (res->status != 200) return fail(server_error(*res));
    auto j = json::parse(res->body, nullptr, false);
    if (!j.is_object() || !j.contains("file_hash")) return fail("the server's answer has no file hash");
    const std::string hash = j["file_hash"].get<std::string>();
    const std::string& base = l.client.server().text;
    std::printf("%s\n", name.c_str());
    std::printf("  hash:     %s%s\n", hash.c_str(), make_private ? " (private)" : "");
    std::printf("  download: %s/api/download/%s\n", base.c_str(), hash.c_str());
    // torrent_hash just tells that a torrent exists; the link itself is built from the file hash.
    if (j.contains("torrent_hash")) std::printf("  torrent:  %s/api/torrent/%s\n", base.c_str(), hash.c_str());
    if (j.contains("magnet_link") && j["magnet_link"].is_string())
        std::printf("  magnet:   %s\n", j["magnet_link"].get<std::string>().c_str());
    if (j.contains("nostr_event_id") && j["nostr_event_id"].is_string())
        std::printf("  nostr:    %s\n", j["nostr_event_id"].get<std::string>().c_str());
    // Standard output is buffered in full when it goes to a pipe or file. Flushing here gets each
    // file's links out before the next upload starts.
    std::fflush(stdout);
    return 0;
}

// Reads all arguments before the first upload, so --private applies to files named before it as
// well, and an unknown flag stops the command with nothing sent.
int upload(const std::vector<std::string>& args) {
    bool make_private = false;
    std::vector<std::string> files;
    bool flags_done = false;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        // After "--" everything is a file name, which is how a file called -x.txt can be uploaded.
        if (flags_done || !a.starts_with("-"))
            files.push_back(a);
        else if (a == "--")
            flags_done = true;
        else if (a == "--private" || a == "-private")
            make_private = true;
        else
            return usage("unknown argument to upload: " + a);
    }
    if (files.empty()) return usage("upload needs at least one FILE");
    auto l = logged_in();
    if (!l) return fail(l.error().message());
    int status = 0;
    // One failed file does not stop the rest. The status is 1 if at least one of them failed.
    for (const auto& f : files)
        if (upload_one(*l, f, make_private) != 0) status = 1;
    return status;
}

int list(const std::vector<std::string>& args) {
    if (args.size() > 2) return usage("ls takes no arguments");
    auto l = logged_in();
    if (!l) return fail(l.error().message());
    auto res = l->client.send("GET", "/api/users/me/files");
    if (!res) return fail(res.error().message());
    if (res->status == 401) return fail("the session has ended; log in again (quenlow login)");
    if (res->status != 200) return fail(server_error(*res));
    auto j = json::parse(res->body, nullptr, false);
    // null is accepted next to an array because it stands for an empty list here.
    if (!j.is_object() || !j.contains("files") || !(j["files"].is_array() || j["files"].is_null()))
        return fail("the server's file list is not readable");
    if (j["files"].is_null() || j["files"].empty()) {
        // Goes to standard error, so a script reading the listing gets empty output.
        std::fprintf(stderr, "No files yet (quenlow upload FILE)\n");
        return 0;
    }
    for (const auto& f : j["files"]) {
        // A field missing from an entry prints as empty, or as size 0, instead of ending the
        // listing.
        std::printf("%s  %10s  %-7s  %-7s  %s  %s\n", f.value("hash", "").c_str(),
                    format_bytes(f.value("size", int64_t{0})).c_str(), f.value("access_level", "").c_str(),
                    f.value("storage_type", "").c_str(), f.value("uploaded_at", "").c_str(),
                    f.value("name", "").c_str());
    }
    return 0;
}

// Lower case is required because get compares its argument as text with the computed digest.
bool is_file_hash(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The name a download is saved under: the stored name without any folder part, or the hash.
std::string save_name(const std::string& stored, const std::string& hash) {
    // A stored name "../docs/a.txt" becomes "a.txt", so the server's name cannot pick a folder.
    // "docs/" has no file part and "..", kept by filename(), is no file, so both fall back to the
    // hash.
    std::string name = std::filesystem::path(stored).filename().string();
    if (name.empty() || name == "." || name == "..") return hash;
    return name;
}

// Asks for the file's size and name first, hashes what is already on disk, fetches the rest and
// then checks the whole against the hash. The partial file stays in place after a broken transfer,
// and that is what the next run resumes from.
int get(const std::vector<std::string>& args) {
    std::string hash, out_path;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-o" || a == "--output") {
            if (i + 1 >= args.size()) return usage("-o needs a FILE");
            out_path = args[++i];
        } else if (a.starts_with("-")) {
            return usage("unknown argument to get: " + a);
        } else if (hash.empty()) {
            hash = a;
        } else {
            return usage("get takes one HASH");
        }
    }
    if (hash.empty()) return usage("get needs a HASH");
    if (!is_file_hash(hash)) return usage("not a file hash (64 lower-case hex characters): " + hash);
    // With a saved session the download is made as that user, so private files come too.
    auto l = logged_in();
    if (!l) return fail(l.error().message() + " (log in first: quenlow login)");
    auto& client = l->client;
    auto info = client.send("GET", "/api/info/" + hash);
    if (!info) return fail(info.error().message());
    if (info->status == 401) return fail("the session has ended; log in again (quenlow login)");
    if (info->status != 200) return fail(server_error(*info));
    auto ij = json::parse(info->body, nullptr, false);
    // -1 means the size is unknown; the download is then always requested.
    const int64_t size = ij.is_object() ? ij.value("size", int64_t{-1}) : -1;
    if (out_path.empty()) out_path = save_name(ij.is_object() ? ij.value("name", "") : "", hash);

    // There is no O_TRUNC, since the existing content may be the first part of this file. Reading
    // is needed as well, to hash that part.
    const int fd = ::open(out_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail("cannot write " + out_path + ": " + std::strerror(errno));
    struct stat st {};
    (void)::fstat(fd, &st);
    int64_t have = static_cast<int64_t>(st.st_size);
    if (size >= 0 && have > size) have = 0;  // not a part of this file
    crypto::Hasher sha(crypto::Hasher::Kind::sha256);
    // The bytes already there count toward the hash: read them once.
    if (have > 0) {
        std::string buf(1 << 20, '\0');
        for (int64_t at = 0; at < have;) {
            const ssize_t n =
                ::pread(fd, buf.data(), static_cast<std::size_t>(std::min<int64_t>(have - at, 1 << 20)), at);
            if (n <= 0) {
                // Continue from the last byte that was hashed. The offset asked of the server and
                // the state of sha must agree, or the final check fails.
                have = at;
                break;
            }
            sha.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
            at += n;
        }
    }
    // Both the file offset of the next write and the count the bar shows. It moves in step with
    // sha.
    int64_t written = have;
    ProgressBar bar(stderr, size > 0 ? size : 0);
    if (have > 0 && have < size)
        std::fprintf(stderr, "Resuming %s at %s\n", out_path.c_str(), format_bytes(have).c_str());
    else
        std::fprintf(stderr, "Downloading %s (%s)\n", out_path.c_str(), format_bytes(size).c_str());
    DownloadSink sink;
    sink.head = [&](int status, int64_t, const std::string&) -> util::Status {
        // A 206 answer continues at written and keeps the hash so far. A 200 answer starts at byte
        // 0, so with 4000 bytes on disk both the offset and the hash have to go back to the start.
        if (status == 200 && written > 0) {
            // The server sent the whole file: start again from the first byte.
            if (::ftruncate(fd, 0) != 0)
                return util::Error("cannot truncate " + out_path + ": " + std::strerror(errno));
            written = 0;
            sha = crypto::Hasher(crypto::Hasher::Kind::sha256);
        }
        return util::ok();
    };
    sink.write = [&](std::string_view data) -> util::Status {
        // pwrite may store less than asked, so it repeats with the remainder until the slice is
        // complete.
        for (std::size_t done = 0; done < data.size();) {
            const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, written);
            if (n < 0) {
                if (errno == EINTR) continue;
                return util::Error("cannot write " + out_path + ": " + std::strerror(errno));
            }
            done += static_cast<std::size_t>(n);
            written += n;
        }
        // Hashed after the whole slice is stored; a write error has already ended the download by
        // then.
        sha.update(data);
        bar.update(written);
        return util::ok();
    };
    // Preset to the answer a server gives when asked for bytes past the end. If the file is
    // already complete no request is made, and this value passes the status check below.
    util::Result<Response> res = Response{416, "", ""};
    if (size < 0 || have < size) res = client.download("/api/download/" + hash, have, sink);
    if (!res) {
        ::close(fd);
        std::fputc('\n', stderr);
        return fail(res.error().message() + " (run the same command again to resume)");
    }
    // 416 is a success only when the bytes on disk add up to the known size.
    if (res->status != 200 && res->status != 206 && !(res->status == 416 && written == size)) {
        ::close(fd);
        return fail(server_error(*res));
    }
    bar.finish(written);
    // A full disk or an I/O error may first show up here, so both results are checked before
    // success is reported.
    if (::fsync(fd) != 0 || ::close(fd) != 0) return fail("cannot write " + out_path + ": " + std::strerror(errno));
    // Covers old and new bytes together. The bad file is left in place, and a rerun that finds it
    // at full size would just hash it again, hence the advice to remove it.
    if (sha.final_hex() != hash) return fail(out_path + " does not match " + hash + " (remove it and download again)");
    std::printf("%s\n", out_path.c_str());
    return 0;
}

// The hash is checked before the session is loaded, so a mistyped one is wrong usage (2) rather
// than a failure (1).
int remove(const std::vector<std::string>& args) {
    if (args.size() != 3) return usage("rm needs exactly one HASH");
    const std::string& hash = args[2];
    if (hash.size() != 64 || hash.find_first_not_of("0123456789abcdef") != std::string::npos)
        return usage("not a file hash (64 lower-case hex characters): " + hash);
    auto l = logged_in();
    if (!l) return fail(l.error().message());
    auto res = l->client.send("DELETE", "/api/users/me/files/" + hash);
    if (!res) return fail(res.error().message());
    if (res->status == 401) return fail("the session has ended; log in again (quenlow login)");
    if (res->status != 200) return fail(server_error(*res));
    std::fprintf(stderr, "Deleted %s\n", hash.c_str());
    return 0;
}

}  // namespace

// main relies on this list: a name added here needs its own branch there, because main runs remove
// for whatever its other tests do not match.
bool is_command(const std::vector<std::string>& args) {
    if (args.size() < 2) return false;
    const std::string& c = args[1];
    return c == "login" || c == "upload" || c == "get" || c == "ls" || c == "rm";
}

// The check comes first because it also guarantees that args[1] exists.
int main(const std::vector<std::string>& args) {
    if (!is_command(args)) return usage("");
    // Looked for in all arguments before a command runs, so "rm HASH --help" deletes nothing.
    for (std::size_t i = 2; i < args.size(); ++i)
        if (args[i] == "-h" || args[i] == "--help") {
            std::fputs(kUsage, stderr);
            return 0;
        }
    const std::string& c = args[1];
    if (c == "login") return login(args);
    if (c == "upload") return upload(args);
    if (c == "ls") return list(args);
    if (c == "get") return get(args);
    // Only "rm" is left at this point, as is_command has let no other name through.
    return remove(args);
}

}  // namespace cli
