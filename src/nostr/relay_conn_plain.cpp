// Relay connections over plain TCP (ws://).
#include "nostr/relay_conn_stream.h"

namespace nostr::detail {

using PlainStream = boost::beast::tcp_stream;

// Supplies the plain TCP transport: the securing step completes at once with no value, as ws has
// no TLS handshake.
template <>
boost::asio::awaitable<std::optional<std::string>> StreamConnection<PlainStream>::secure() {
    co_return std::nullopt;
}

std::shared_ptr<ConnectionBase> make_plain_connection(ConnectionParams p) {
    return std::make_shared<StreamConnection<PlainStream>>(std::move(p));
}

}  // namespace nostr::detail
