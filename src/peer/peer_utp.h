// uTP on the peer port (internal to the package): the UDP socket's datagrams are demultiplexed
// to accepted connections, and each connection carries an ordinary peer session. A session
// reads and writes one end of a local stream socket pair and the connection's pump moves bytes
// between the other end and uTP, so the session code (its deadlines, limits and sendfile) is
// the one TCP peers get. Everything runs on one strand: the listener's.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include "peer/peer_session.h"
#include "util/result.h"

namespace peer::detail {

class UtpListener : public std::enable_shared_from_this<UtpListener> {
public:
    using Executor = boost::asio::strand<boost::asio::io_context::executor_type>;
    UtpListener(Executor ex, std::shared_ptr<Shared> shared);

    // Binds UDP on port (both stacks where the system has them) and starts receiving.
    util::Status listen(uint16_t port);
    // On the strand: closes the socket and every connection.
    void close();

    struct Link;

private:
    boost::asio::awaitable<void> receive_loop();
    boost::asio::awaitable<void> pump(std::shared_ptr<Link> link);
    void accept(const std::string& datagram, const boost::asio::ip::udp::endpoint& from);
    void send(const std::string& datagram, const boost::asio::ip::udp::endpoint& to);
    void refuse(std::string_view datagram, const boost::asio::ip::udp::endpoint& to);
    bool take_syn_token();

    Executor ex_;
    std::shared_ptr<Shared> shared_;
    boost::asio::ip::udp::socket socket_;
    // Connections by the peer's address and the id its packets carry; at most max_peers.
    std::map<std::pair<boost::asio::ip::udp::endpoint, uint16_t>, std::shared_ptr<Link>> links_;
    // Bytes moved from a session to its connection in one read; one buffer serves every pump,
    // as they all run on the strand and none waits while it holds bytes in it.
    static constexpr std::size_t kPumpRead = 64 * 1024;
    std::array<char, kPumpRead> pump_buf_{};
    std::chrono::steady_clock::time_point window_{};
    unsigned answered_ = 0;  // SYNs and resets answered in the current second
    bool closed_ = false;
};

}  // namespace peer::detail
