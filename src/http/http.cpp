/*
 * Implements the shared parts of the handler model: header storage, request lookups, body reading,
 * and the response steps that need only the virtual methods of a writer. Header fields live in two
 * places, the fields_ vector and up to four borrowed blocks, and a bit mask for each block hides
 * the entries that were replaced or deleted. Lookups go through the blocks first and then fields_,
 * so the changing methods must keep both in step. The body readers grow a string until a read
 * returns 0, an error comes or the limit is passed.
 */
#include "http/http.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "http/websocket.h"

namespace http {

namespace {
// Independent of the locale, unlike std::tolower, so header names compare the same way everywhere.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Blocks are shared and const, so a field is hidden by setting its bit rather than erased. Bit i
// stands for entry i; HeaderBlock holds at most 32 entries, which keeps the shift within the
// 32-bit mask.
void Headers::drop_from_blocks(std::string_view name) {
    for (std::size_t b = 0; b < used_; ++b) {
        const auto& entries = blocks_[b].block->entries();
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (iequals(entries[i].name, name)) blocks_[b].dropped |= uint32_t{1} << i;
    }
}

void Headers::set(std::string_view name, std::string value) {
    // Lookups see blocks before fields_, so a block field left in place would hide the new value.
    drop_from_blocks(name);
    if (fields_.empty()) fields_.reserve(16);
    for (auto it = fields_.begin(); it != fields_.end(); ++it) {
        if (iequals(it->first, name)) {
            it->second = std::move(value);
            // The first match keeps its position and takes the new value; later duplicates go.
            // With fields A, B, A, setting A leaves A, B.
            fields_.erase(std::remove_if(it + 1, fields_.end(), [&](const Field& f) { return iequals(f.first, name); }),
                          fields_.end());
            return;
        }
    }
    fields_.emplace_back(std::string(name), std::move(value));
}

// Leaves fields of the same name alone, in blocks too, as repeated headers such as Set-Cookie
// need. When a block already has the name, get still returns the block's value.
void Headers::add(std::string_view name, std::string value) {
    fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::del(std::string_view name) {
    drop_from_blocks(name);
    fields_.erase(
        std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); }),
        fields_.end());
}

void Headers::use(const HeaderBlock& block) {
    // With all four slots taken the fields are copied through set instead, so the block still
    // takes effect, only without the saving.
    if (used_ == kMaxBlocks) {
        for (const auto& e : block.entries()) set(e.name, e.value);
        return;
    }
    // Earlier fields of these names must go before the block is registered: drop_from_blocks
    // covers every block in use and would otherwise hide the new block's own entries.
    for (const auto& e : block.entries()) {
        if (used_ > 0) drop_from_blocks(e.name);
        if (!fields_.empty()) del(e.name);
    }
    blocks_[used_++] = UsedBlock{.block = &block, .dropped = 0};
}

bool Headers::empty() const {
    bool none = fields_.empty();
    // A block whose entries are all dropped contributes nothing, so used_ alone cannot answer
    // this.
    if (none) for_each_block_field([&](const HeaderBlock::Entry&) { none = false; });
    return none;
}

std::string Headers::get(std::string_view name) const {
    const std::string* found = nullptr;
    for_each_block_field([&](const HeaderBlock::Entry& e) {
        if (!found && iequals(e.name, name)) found = &e.value;
    });
    if (found) return *found;
    for (const auto& f : fields_)
        if (iequals(f.first, name)) return f.second;
    return {};
}

bool Headers::has(std::string_view name) const {
    bool found = false;
    for_each_block_field([&](const HeaderBlock::Entry& e) { found = found || iequals(e.name, name); });
    return found || std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); });
}

// Builds the entries and their joined text together, so that begin and end mark each line: a first
// field "A" with value "b" becomes "A: b\r\n" with begin 0 and end 6. Refusing CR and LF in names
// and values keeps one field from spreading over several header lines.
HeaderBlock::HeaderBlock(const std::vector<Headers::Field>& fields) {
    const auto token = [](std::string_view n) {
        return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u > 32 && u < 127 && !std::strchr("()<>@,;:\\\"/[]?={}", c);
        });
    };
    for (const auto& [name, value] : fields) {
        // Counts accepted fields, not those passed in; a skipped field takes no slot, and whatever
        // follows the 32nd accepted one is left out.
        if (entries_.size() == kMaxFields) break;
        const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return (u >= 0x20 && u != 0x7f) || c == '\t';
        });
        if (!token(name) || !plain) continue;
        Entry e{.name = name, .value = value, .begin = text_.size()};
        text_ += name;
        text_ += ": ";
        text_ += value;
        text_ += "\r\n";
        e.end = text_.size();
        entries_.push_back(std::move(e));
    }
}

std::vector<std::string> Headers::values(std::string_view name) const {
    std::vector<std::string> out;
    for_each_block_field([&](const HeaderBlock::Entry& e) {
        if (iequals(e.name, name)) out.push_back(e.value);
    });
    for (const auto& f : fields_)
        if (iequals(f.first, name)) out.push_back(f.second);
    return out;
}

util::Result<std::string> read_all(BodyReader& body, std::size_t limit) {
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        auto n = body.read(buf, sizeof buf);
        if (!n) return n.error();
        if (*n == 0) return out;
        // Tested before the append, so out never holds more than limit bytes. A body of exactly
        // limit bytes passes.
        if (out.size() + *n > limit) return util::Error("request body too large");
        out.append(buf, *n);
    }
}

std::string Request::var(const std::string& name) const {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
}

std::string Request::query_value(std::string_view key) const {
    auto q = query();
    auto it = q.find(std::string(key));
    return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

// Searches every Cookie header in order and returns the first match; names compare
// case-sensitively. Only the first '=' separates, so "t=a=b" gives "a=b" for t. A part without '='
// is skipped.
std::optional<std::string> Request::cookie(std::string_view name) const {
    for (const auto& line : headers.values("Cookie")) {
        std::string_view rest = line;
        while (!rest.empty()) {
            auto semi = rest.find(';');
            std::string_view part = rest.substr(0, semi);
            rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
            while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
            while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
            auto eq = part.find('=');
            if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
            std::string_view v = part.substr(eq + 1);
            // One pair of surrounding quotes is removed; the length test keeps a lone quote from
            // counting as both ends.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return std::string(v);
        }
    }
    return std::nullopt;
}

std::string Request::remote_ip() const {
    std::string_view a = remote_addr;
    if (!a.empty() && a.front() == '[') {
        auto close = a.find(']');
        return std::string(a.substr(1, close == std::string_view::npos ? a.npos : close - 1));
    }
    auto colon = a.rfind(':');
    if (colon != std::string_view::npos && a.find(':') == colon) return std::string(a.substr(0, colon));
    return std::string(a);
}

Task<bool> ResponseWriter::send_file(int fd, int64_t offset, int64_t length) {
    // Through the process in slices, each sent before the next is read.
    std::string buf(static_cast<std::size_t>(std::min<int64_t>(length, 256 * 1024)), '\0');
    while (length > 0) {
        // pread takes its own offset, so the position of fd neither matters nor moves. It may
        // return fewer bytes than asked, which is why offset and length advance by r.
        ssize_t r = ::pread(fd, buf.data(),
                            static_cast<std::size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size()))),
                            static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) continue;
        // Zero means the file ended before length bytes were sent; slices already sent cannot be
        // taken back, so the caller learns of it only through false.
        if (r <= 0) co_return false;
        if (!co_await send(*this, std::string_view(buf.data(), static_cast<std::size_t>(r)))) co_return false;
        offset += r;
        length -= r;
    }
    co_return true;
}

// The default for writers that have no connection to hand over; a writer that supports WebSocket
// must override it.
Task<util::Result<std::shared_ptr<WebSocket>>> ResponseWriter::upgrade_websocket(Request&) {
    co_return util::Error("websocket: connection cannot be upgraded");
}

Task<bool> send(ResponseWriter& w, std::string_view data) {
    if (!w.write(data)) co_return false;
    co_return co_await w.flush();
}

Task<util::Result<std::size_t>> MemoryBody::read(char* buf, std::size_t n) {
    // At the end of the data k is 0, which is the end signal that readers of a Body expect.
    std::size_t k = std::min(n, data_.size() - pos_);
    data_.copy(buf, k, pos_);
    pos_ += k;
    co_return k;
}

Task<util::Result<std::size_t>> Body::read_into(std::string& out, std::size_t max) {
    const std::size_t old = out.size();
    // Room is made before the read and cut back after it, to the old size on an error. The pending
    // read holds a pointer into out, so out must stay alive and unchanged until this completes.
    out.resize(old + max);
    auto n = co_await read(out.data() + old, max);
    out.resize(old + (n ? *n : 0));
    co_return n;
}

Task<util::Result<std::string>> read_all(Body& body, std::size_t limit) {
    std::string out;
    for (;;) {
        // One byte past the limit tells a body that is too large from one that just fits.
        const std::size_t room = limit - out.size();
        // The SIZE_MAX case keeps room + 1 from wrapping to 0, since a read of 0 bytes would look
        // like the end of the body. With limit 10, the first read asks for 11 bytes: getting 11
        // fails below, getting 10 leads to a further read that must return 0.
        auto n = co_await body.read_into(out, std::min<std::size_t>(64 * 1024, room == SIZE_MAX ? room : room + 1));
        if (!n) co_return n.error();
        if (*n == 0) co_return out;
        if (out.size() > limit) co_return util::Error("request body too large");
    }
}

util::Result<std::string> buffered_body(const Request& req, std::size_t limit) {
    // No stored result yields an empty string, the same as an empty body. A stored error is passed
    // on, and the limit here applies on top of any used when the body was read.
    if (!req.buffered_body) return std::string();
    if (!*req.buffered_body) return req.buffered_body->error();
    if ((*req.buffered_body)->size() > limit) return util::Error("request body too large");
    return **req.buffered_body;
}

void plain_error(ResponseWriter& w, std::string_view message, int status) {
    // A length set earlier for another body would not fit this message. Header changes have to
    // come before write_header.
    w.header().del("Content-Length");
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.write_header(status);
    std::string body(message);
    body += '\n';
    w.write(body);
}

void not_found(ResponseWriter& w, Request&) { plain_error(w, "404 page not found", 404); }

Task<void> not_found_handler(ResponseWriter& w, Request& req) {
    not_found(w, req);
    co_return;
}

const char* status_text(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 411:
            return "Length Required";
        case 413:
            return "Request Entity Too Large";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Requested Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            // Unlisted codes give an empty string, not null, so the result can be used as text
            // without a check.
            return "";
    }
}

}  // namespace http
