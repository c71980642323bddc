/*
 * Sends torrent data to a peer. SocketWriter gathers small writes in buf_, which go out with the
 * next flush or ahead of a file's bytes in send_file; after a socket error failed_ stays set and
 * later calls return false. ContentReader turns a range of a torrent into sends to a
 * ResponseWriter, from a remote store, a blob or a run of chunks.
 */
#include "peer/peer_send.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "catalog/content_send.h"
#include "http/offload.h"
#include "http/socket_io.h"
#include "storage/storage.h"

namespace peer::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

SocketWriter::SocketWriter(tcp::socket& socket, std::chrono::milliseconds timeout,
                           std::function<void(Clock::time_point)> deadline)
    : socket_(socket), timeout_(timeout), deadline_(std::move(deadline)) {}

bool SocketWriter::write(std::string_view data) {
    if (failed_) return false;
    buf_ += data;
    return true;
}

http::Task<bool> SocketWriter::wait_writable() {
    // The deadline covers this one wait, not the whole transfer; time_point::max() afterwards puts
    // it out of reach.
    deadline_(Clock::now() + timeout_);
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, kUseTuple);
    deadline_(Clock::time_point::max());
    if (ec) failed_ = true;
    co_return !ec;
}

http::Task<bool> SocketWriter::flush() {
    if (failed_) co_return false;
    if (buf_.empty()) co_return true;
    deadline_(Clock::now() + timeout_);
    // async_write ends only when all of buf_ is written or an error occurs. asio::buffer merely
    // points into buf_, so nothing may be added with write until this resumes.
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(buf_), kUseTuple);
    deadline_(Clock::time_point::max());
    buf_.clear();
    if (ec) failed_ = true;
    co_return !ec;
}

http::Task<bool> SocketWriter::send_file(int fd, int64_t offset, int64_t length) {
    if (failed_) co_return false;
    boost::system::error_code ec;
    // The raw send below must return EAGAIN when the socket is full instead of blocking the
    // thread.
    socket_.non_blocking(true, ec);
    if (ec) {
        failed_ = true;
        co_return false;
    }
    const int s = socket_.native_handle();
    // The message header goes out with the block that follows it rather than in a segment of
    // its own.
    while (!buf_.empty()) {
        // send may take only a part: of 13 bytes with n = 5, 8 stay for the next round.
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
        ssize_t n = ::send(s, buf_.data(), buf_.size(), MSG_MORE | MSG_NOSIGNAL);
        if (n > 0) {
            buf_.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!co_await wait_writable()) co_return false;
            continue;
        }
        failed_ = true;
        co_return false;
    }
    // Named, not a temporary of the co_await: GCC 12 would destroy it twice.
    std::function<http::Task<bool>()> wait = [this] { return wait_writable(); };
    const bool all = co_await http::send_file_all(s, fd, offset, length, wait);
    if (!all) failed_ = true;
    co_return all;
}

http::Task<bool> ContentReader::send(http::ResponseWriter& w, const Torrent& t, int64_t offset, int64_t length) {
    const auto& m = t.record;
    if (store_.content_is_remote()) {
        auto sent = co_await catalog::send_stored_range(store_, w, m, offset, length);
        co_return sent&&* sent&&** sent == length;
    }
    if (m.file.StorageType == storage::kStorageBlob) {
        if (open_hash_ != m.file.Hash) {
            open_.reset();
            auto blob = co_await http::offload([&] { return store_.open_blob(m.file.Hash); });
            if (!blob || !*blob || !**blob) co_return false;
            open_ = std::move((**blob)->reader);
            open_hash_ = m.file.Hash;
        }
        auto sent = co_await catalog::send_file_range(w, *open_, offset, length);
        co_return sent&&* sent&&** sent == length;
    }
    // The chunk holding offset: chunks are in order and their offsets ascend.
    auto it = std::upper_bound(m.Chunks.begin(), m.Chunks.end(), offset,
                               [](int64_t off, const storage::ChunkInfo& c) { return off < c.Offset; });
    // With chunks at 0, 100 and 200 and offset 150, the search finds 200 and the step back gives
    // 100. Finding begin means there are no chunks or offset lies before the first.
    if (it == m.Chunks.begin()) co_return false;
    --it;
    while (length > 0 && it != m.Chunks.end()) {
        const int64_t from = offset - it->Offset;
        // Continuing with 100-byte chunks and length 120: 50 bytes from position 50, then 70 from
        // the start of the next. take is zero or less when offset lies at or past the chunk's end.
        const int64_t take = std::min(length, it->Size - from);
        if (take <= 0) co_return false;
        if (open_hash_ != it->ChunkHash) {
            // Opening a chunk file touches no database: it is done here, as the downloads do.
            open_.reset();
            // Cleared before the open, so that a failure here does not leave the hash of a file
            // that is no longer open.
            open_hash_.clear();
            auto f = store_.open_chunk(it->ChunkHash);
            if (!f || !*f) co_return false;
            open_ = std::move(**f);
            open_hash_ = it->ChunkHash;
        }
        auto sent = co_await catalog::send_file_range(w, *open_, from, take);
        if (!sent || !*sent || **sent != take) co_return false;
        offset += take;
        length -= take;
        ++it;
    }
    // False when the chunks run out before length bytes are sent.
    co_return length == 0;
}

}  // namespace peer::detail
