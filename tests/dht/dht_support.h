// A loopback UDP peer with its DHT endpoint, and a node bound to a free loopback port.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "dht/dht_node.h"
#include "udp_peer.h"

namespace dhttest {

// A UDP peer as the node sees it.
class UdpPeer : public testsupport::UdpPeer {
public:
    using testsupport::UdpPeer::UdpPeer;
    dht::Endpoint endpoint() const { return {ip(), port()}; }
};

// The parsed message, failing the test when it is not one.
dht::krpc::Message parse(const std::optional<std::string>& datagram);

// A node on an ephemeral port of all interfaces.
std::shared_ptr<dht::DHT> make_node(config::DHTConfig cfg = {});

}  // namespace dhttest
