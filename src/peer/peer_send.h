// Bytes out to a peer (internal to the package): a writer that gives the content senders of
// the catalog a socket to write to, and the reader of a torrent's content that feeds it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "http/http.h"
#include "peer/peer_torrents.h"
#include "storage/content_store.h"

namespace peer::detail {

// The peer's socket as a response body: write() buffers, flush() and send_file() send, each
// wait for the socket announced through `deadline` (now + timeout before, max() after) so the
// session's watchdog can cut a peer that stops reading.
class SocketWriter final : public http::ResponseWriter {
public:
    using Clock = std::chrono::steady_clock;
    SocketWriter(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds timeout,
                 std::function<void(Clock::time_point)> deadline);

    http::Headers& header() override { return headers_; }
    void write_header(int) override { status_ = 200; }
    bool write(std::string_view data) override;
    http::Task<bool> flush() override;
    http::Task<bool> send_file(int fd, int64_t offset, int64_t length) override;
    int status() const override { return status_; }
    bool header_written() const override { return status_ != 0; }
    bool failed() const { return failed_; }
    std::size_t buffered() const { return buf_.size(); }

private:
    http::Task<bool> wait_writable();

    boost::asio::ip::tcp::socket& socket_;
    const std::chrono::milliseconds timeout_;
    std::function<void(Clock::time_point)> deadline_;
    http::Headers headers_;
    std::string buf_;
    int status_ = 0;
    bool failed_ = false;
};

// Sends byte ranges of one torrent's content, keeping the blob or chunk it last opened so a
// run of blocks from one chunk opens it once.
class ContentReader {
public:
    explicit ContentReader(storage::Backend& store) : store_(store) {}
    // Bytes [offset, offset + length) through w; false when they could not all be sent.
    http::Task<bool> send(http::ResponseWriter& w, const Torrent& t, int64_t offset, int64_t length);

private:
    storage::Backend& store_;
    std::string open_hash_;
    std::unique_ptr<storage::ContentSource> open_;
};

}  // namespace peer::detail
