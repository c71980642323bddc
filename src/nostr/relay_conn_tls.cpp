// Relay connections over TLS (wss://): the peer's certificate is checked against the system
// CA store and the relay's host name, which also goes out as SNI.
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "nostr/relay_conn_stream.h"

namespace nostr::detail {
namespace {

namespace ssl = boost::asio::ssl;

ssl::context& client_tls_context() {
    // Built on the first call and shared by each later connection, so the CA store is set up once.
    // C++ runs the initialiser of a function static only once, even when threads arrive together.
    static ssl::context ctx = [] {
        ssl::context c(ssl::context::tls_client);
        c.set_default_verify_paths();
        c.set_verify_mode(ssl::verify_peer);
        return c;
    }();
    return ctx;
}

}  // namespace

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

template <>
boost::asio::awaitable<std::optional<std::string>> StreamConnection<TlsStream>::secure() {
    auto& tls = ws_.next_layer();
    // SNI travels in the client's first handshake message, so the name has to be set before
    // async_handshake starts.
    if (!SSL_set_tlsext_host_name(tls.native_handle(), url_.host.c_str())) {
        boost::system::error_code ec(static_cast<int>(::ERR_get_error()), boost::asio::error::get_ssl_category());
        co_return failure("tls", ec);
    }
    // verify_peer alone accepts a certificate for some other host if a known CA issued it; this
    // callback adds the match against url_.host and must also be in place before the handshake.
    tls.set_verify_callback(ssl::host_name_verification(url_.host));
    auto [ec] =
        co_await tls.async_handshake(ssl::stream_base::client, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return failure("tls handshake", ec);
    // An empty optional means success; the failure paths return a text instead.
    co_return std::nullopt;
}

std::shared_ptr<ConnectionBase> make_tls_connection(ConnectionParams p) {
    return std::make_shared<StreamConnection<TlsStream>>(std::move(p), client_tls_context());
}

}  // namespace nostr::detail
