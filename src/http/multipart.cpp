/*
 * Reads a multipart/form-data body in two layers: a streaming reader that cuts it into parts, and
 * a parser that drives the reader to collect a whole form. The reader keeps unread bytes in buf_
 * from pos_ on; fill adds to them, scan tells content from delimiter, and take hands content out
 * and notices where a part ends. Callers alternate next_part with reads until a read gives 0. The
 * parser moves larger files to spool files, whose paths the form owns.
 */
#include "http/multipart.h"
#include "util/strings.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include "http/multipart_headers.h"
#include "http/offload.h"

namespace http {
namespace {

constexpr std::size_t kReadChunk = 256 * 1024;
// The least room a read of a part's bytes needs to go straight into the caller's buffer.
constexpr std::size_t kMinDirectRead = 4096;
constexpr std::size_t kMaxPartHeader = 16 * 1024;
constexpr std::size_t kSpoolBatch = 1 << 20;
constexpr int64_t kValueAllowance = 10 << 20;  // bytes of plain values beyond max_memory

// Reads from the string by reference, so the FormFile behind it must stay alive and unmoved while
// the reader is in use.
class StringBody final : public BodyReader {
public:
    explicit StringBody(const std::string& s) : s_(s) {}
    util::Result<std::size_t> read(char* buf, std::size_t n) override {
        std::size_t k = std::min(n, s_.size() - pos_);
        std::memcpy(buf, s_.data() + pos_, k);
        pos_ += k;
        return k;
    }

private:
    const std::string& s_;
    std::size_t pos_ = 0;
};

// Owns the descriptor it is given and closes it when destroyed; no other code may close it.
class FdBody final : public BodyReader {
public:
    explicit FdBody(int fd) : fd_(fd) {}
    ~FdBody() override { ::close(fd_); }
    util::Result<std::size_t> read(char* buf, std::size_t n) override {
        for (;;) {
            ssize_t r = ::read(fd_, buf, n);
            if (r >= 0) return static_cast<std::size_t>(r);
            if (errno != EINTR) return util::Error(std::strerror(errno));
        }
    }

private:
    int fd_;
};

// A write may take fewer bytes than asked, so p and n advance by what was accepted until nothing
// is left.
bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

// The buffer starts with a line end that isn't in the body, because delim_ begins with one: a body
// that opens straight with "--" and the boundary then matches like any later delimiter.
MultipartReader::MultipartReader(Body& body, std::string boundary)
    : body_(body), delim_("\r\n--" + boundary), buf_("\r\n") {}

// Adds one read to the end of buf_. It may erase or reallocate, so string views into buf_ must be
// taken afresh afterwards.
Task<util::Status> MultipartReader::fill() {
    if (eof_) co_return util::Error("multipart: body ended inside a part");
    // Consumed bytes are erased only once they make up half the buffer, so the move costs no more
    // than what was consumed: at pos_ 600 of 1000, 400 bytes are shifted.
    if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    auto n = co_await body_.read_into(buf_, kReadChunk);
    if (!n) co_return n.error();
    if (*n == 0) eof_ = true;
    co_return util::ok();
}

Task<util::Result<std::optional<MultipartReader::Part>>> MultipartReader::next_part() {
    if (done_) co_return std::optional<Part>{};
    // Drains what the caller left unread, which also moves pos_ past the delimiter that ends the
    // old part.
    while (in_part_) {
        auto rest = co_await take(kReadChunk);
        if (!rest) co_return rest.error();
        if (rest->empty()) break;
    }
    // Before the first part: find the first delimiter (a preamble may precede it).
    if (!started_) {
        started_ = true;
        for (;;) {
            auto at = std::string_view(buf_).find(delim_, pos_);
            if (at != std::string_view::npos) {
                pos_ = at + delim_.size();
                break;
            }
            // Drops the preamble but keeps a delimiter's length of it, since a delimiter may be
            // split between two reads.
            if (buf_.size() > delim_.size()) pos_ = buf_.size() - delim_.size();
            if (eof_) co_return util::Error("multipart: body ended before the next part");
            if (auto st = co_await fill(); !st) co_return st.error();
        }
    }
    // After a delimiter: "--" ends the body, otherwise the line ends and headers follow.
    for (;;) {
        std::string_view rest = std::string_view(buf_).substr(pos_);
        // This test comes before the search for a line end, so a closing delimiter needs none
        // after it, and whatever follows is left unread.
        if (rest.size() >= 2 && rest.substr(0, 2) == "--") {
            done_ = true;
            co_return std::optional<Part>{};
        }
        auto eol = rest.find("\r\n");
        if (eol != std::string_view::npos) {
            if (!util::trim_blanks(rest.substr(0, eol)).empty()) co_return util::Error("multipart: bad boundary line");
            pos_ += eol + 2;
            break;
        }
        if (rest.size() > 1024) co_return util::Error("multipart: bad boundary line");
        if (eof_) co_return util::Error("multipart: body ended before the next part");
        if (auto st = co_await fill(); !st) co_return st.error();
    }
    Part part;
    for (;;) {
        std::string_view rest = std::string_view(buf_).substr(pos_);
        auto end = rest.find("\r\n\r\n");
        // A part without headers starts with the empty line itself, so 2 bytes are consumed;
        // otherwise 4 are added: "A: b" and two line ends give end 4 and a block of 8.
        if (rest.rfind("\r\n", 0) == 0) end = 0;
        if (end != std::string_view::npos) {
            const std::size_t block = end + (end == 0 ? 2 : 4);
            auto head = parse_part_headers(rest.substr(0, block));
            if (!head) co_return head.error();
            part.headers = std::move(head->headers);
            part.field = std::move(head->field);
            part.filename = std::move(head->filename);
            part.is_file = head->is_file;
            pos_ += block;
            break;
        }
        if (rest.size() > kMaxPartHeader) co_return util::Error("multipart: part header too large");
        if (eof_) co_return util::Error("multipart: body ended before the next part");
        if (auto st = co_await fill(); !st) co_return st.error();
    }
    in_part_ = true;
    co_return std::optional<Part>(std::move(part));
}

// Without a delimiter the last bytes are held back, as they may begin one: with an 8-byte delim_
// and 20 bytes in rest, 13 are content and 7 wait. With one, everything before it is content. A
// delimiter at the very end of rest is reported too, though the byte that decides it has yet to
// arrive.
MultipartReader::Scan MultipartReader::scan(std::string_view rest) const {
    std::size_t at = rest.find(delim_);
    // A delimiter counts only when followed by "--", blanks or a line end; otherwise the
    // bytes are content that happens to look like one.
    while (at != std::string_view::npos && at + delim_.size() < rest.size()) {
        char next = rest[at + delim_.size()];
        if (next == '-' || next == ' ' || next == '\t' || next == '\r' || next == '\n') break;
        at = rest.find(delim_, at + 1);
    }
    if (at != std::string_view::npos) return {at, at};
    return {at, rest.size() >= delim_.size() ? rest.size() - delim_.size() + 1 : 0};
}

Task<util::Result<std::size_t>> MultipartReader::read(char* buf, std::size_t n) {
    // With no more than a possible delimiter's start held, the body is read straight into buf
    // behind that start; what may begin a delimiter goes back to be held, so the part's bytes
    // are copied once, from the connection into buf.
    const std::size_t held = buf_.size() - pos_;
    if (in_part_ && !eof_ && held < delim_.size() && n >= held + delim_.size() + kMinDirectRead) {
        std::memcpy(buf, buf_.data() + pos_, held);
        auto got = co_await body_.read(buf + held, n - held);
        if (!got) co_return got.error();
        if (*got == 0) eof_ = true;
        const std::string_view arrived(buf, held + *got);
        const std::size_t content = scan(arrived).content;
        // Everything from the possible delimiter on replaces the held bytes, so a later read sees
        // it in order.
        buf_.assign(arrived.substr(content));
        pos_ = 0;
        if (content > 0) co_return content;
    }
    auto got = co_await take(n);
    if (!got) co_return got.error();
    if (!got->empty()) std::memcpy(buf, got->data(), got->size());
    co_return got->size();
}

Task<util::Result<std::size_t>> MultipartReader::read_into(std::string& out, std::size_t max) {
    auto got = co_await take(max);
    if (!got) co_return got.error();
    out.append(*got);
    co_return got->size();
}

// Content before a delimiter goes out first, so the part ends only when the delimiter stands at
// the front. Only pos_ moves before a view is returned, which keeps the view valid until buf_ next
// changes.
Task<util::Result<std::string_view>> MultipartReader::take(std::size_t n) {
    if (!in_part_ || n == 0) co_return std::string_view{};
    for (;;) {
        std::string_view rest = std::string_view(buf_).substr(pos_);
        const auto [at, avail] = scan(rest);
        // A delimiter that touches the end of the buffer lacks its deciding byte, so more is read
        // first; at the end of the body it is accepted as it stands.
        bool need_more = at != std::string_view::npos && at + delim_.size() >= rest.size() && !eof_;
        if (avail > 0) {
            std::size_t k = std::min(n, avail);
            pos_ += k;
            co_return rest.substr(0, k);
        }
        if (at == 0 && !need_more) {
            pos_ += delim_.size();
            in_part_ = false;
            co_return std::string_view{};
        }
        // The held tail is not handed out: a body cut short ends in an error, not in a part that
        // seems complete.
        if (eof_) co_return util::Error("multipart: body ended inside a part");
        if (auto st = co_await fill(); !st) co_return st.error();
    }
}

util::Result<std::unique_ptr<BodyReader>> FormFile::open() const {
    if (temp_path.empty()) return std::unique_ptr<BodyReader>(std::make_unique<StringBody>(data));
    int fd = ::open(temp_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return util::Error(std::string("open ") + temp_path + ": " + std::strerror(errno));
    return std::unique_ptr<BodyReader>(std::make_unique<FdBody>(fd));
}

// Only spooled files have a path. Readers that are already open keep working after the unlink, as
// the descriptor keeps the file's data.
Form::~Form() {
    for (auto& [k, list] : files)
        for (auto& f : list)
            if (!f.temp_path.empty()) ::unlink(f.temp_path.c_str());
}

const FormFile* Form::file(const std::string& field) const {
    auto it = files.find(field);
    return it == files.end() || it->second.empty() ? nullptr : &it->second.front();
}

std::string Form::value(const std::string& field) const {
    auto it = values.find(field);
    return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

util::Result<std::string> multipart_boundary(std::string_view content_type) {
    auto params = parse_header_params(content_type);
    if (params[""] != "multipart/form-data") return util::Error("request Content-Type isn't multipart/form-data");
    auto it = params.find("boundary");
    if (it == params.end() || it->second.empty() || it->second.size() > 70)
        return util::Error("no multipart boundary param in Content-Type");
    return it->second;
}

util::Result<std::size_t> clear_spool_dir(const std::string& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return util::Error("create " + dir + ": " + ec.message());
    std::size_t removed = 0;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        // The name alone decides, so a running upload's spool file would go too: call this before
        // uploads to dir begin.
        if (!e.path().filename().string().starts_with(kSpoolPrefix)) continue;
        std::error_code rec;
        if (fs::remove(e.path(), rec)) ++removed;
    }
    if (ec) return util::Error("read " + dir + ": " + ec.message());
    return removed;
}

Task<util::Result<Form>> parse_multipart(Request& req, int64_t max_memory, const std::string& spool_dir) {
    auto boundary = multipart_boundary(req.headers.get("Content-Type"));
    if (!boundary) co_return boundary.error();
    if (!req.body) co_return util::Error("missing form body");
    MultipartReader reader(*req.body, *boundary);
    Form form;
    // Only files that stay in memory use this up. With 32 MiB, a 20 MiB file leaves 12; a 15 MiB
    // file is then spooled and still leaves 12, so a later 5 MiB file fits.
    int64_t memory_left = max_memory;
    // Plain values have a budget of their own: with max_memory at 32 MiB they may total 42 MiB.
    int64_t values_left = max_memory + kValueAllowance;
    // Spooled bytes are written on the blocking pool, a batch at a time.
    std::string pending;
    auto spool = [&](int fd) -> Task<bool> {
        if (pending.empty()) co_return true;
        // The worker reads pending by reference, which holds because this coroutine waits for it.
        // A full pool queue gives an empty result and counts as failure.
        auto ok = co_await offload([&] { return write_all(fd, pending.data(), pending.size()); });
        pending.clear();
        co_return ok&&* ok;
    };
    for (;;) {
        auto next = co_await reader.next_part();
        if (!next) co_return next.error();
        if (!*next) break;
        auto& part = **next;
        if (!part.is_file) {
            std::string value;
            for (;;) {
                auto n = co_await reader.read_into(value, kReadChunk);
                if (!n) co_return n.error();
                if (*n == 0) break;
                values_left -= static_cast<int64_t>(*n);
                if (values_left < 0) co_return util::Error("multipart: message too large");
            }
            form.values[part.field].push_back(std::move(value));
            continue;
        }
        FormFile f;
        f.field = part.field;
        f.filename = part.filename;
        // Taken before the headers are moved away.
        f.content_type = part.headers.get("Content-Type");
        f.headers = std::move(part.headers);
        int fd = -1;
        // Kept until after the loop, because f isn't in the form yet: its descriptor and spool
        // file must be cleaned up here.
        std::optional<util::Error> failed;
        for (;;) {
            auto n = co_await reader.read_into(fd >= 0 ? pending : f.data, kReadChunk);
            if (!n) {
                failed = n.error();
                break;
            }
            if (*n == 0) break;
            f.size += static_cast<int64_t>(*n);
            if (fd < 0 && f.size > memory_left) {
                const std::filesystem::path dir =
                    spool_dir.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(spool_dir);
                std::string tmpl = (dir / (std::string(kSpoolPrefix) + "XXXXXX")).string();
                fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
                if (fd < 0 && errno == ENOENT && !spool_dir.empty()) {
                    // The folder is made at start-up; someone removed it since.
                    std::error_code mkdir_ec;
                    std::filesystem::create_directories(dir, mkdir_ec);
                    // mkostemp writes into its argument, so the second attempt starts from a fresh
                    // template.
                    tmpl = (dir / (std::string(kSpoolPrefix) + "XXXXXX")).string();
                    fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
                }
                if (fd < 0) co_return util::Error(std::string("multipart: ") + std::strerror(errno));
                f.temp_path = tmpl;
                // What was collected so far becomes the first batch, so the file starts with the
                // part's first byte.
                pending = std::move(f.data);
                f.data = std::string();
            }
            if (fd >= 0 && pending.size() >= kSpoolBatch && !co_await spool(fd)) {
                failed = util::Error(std::string("multipart: ") + std::strerror(errno));
                break;
            }
        }
        if (!failed && fd >= 0 && !co_await spool(fd))
            failed = util::Error(std::string("multipart: ") + std::strerror(errno));
        if (fd >= 0) ::close(fd);
        if (failed) {
            if (!f.temp_path.empty()) ::unlink(f.temp_path.c_str());
            co_return *failed;
        }
        if (fd < 0) memory_left -= f.size;
        // From here on the form's destructor deletes the spool file.
        form.files[f.field].push_back(std::move(f));
    }
    co_return form;
}

}  // namespace http
