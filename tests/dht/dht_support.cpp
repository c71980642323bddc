/*
 * Turns a missing datagram, a malformed message or a failed node construction into a recorded test
 * failure, then returns an empty message or null so the caller decides how to go on.
 */
#include "dht_support.h"

#include <gtest/gtest.h>

namespace dhttest {

dht::krpc::Message parse(const std::optional<std::string>& datagram) {
    if (!datagram) {
        ADD_FAILURE() << "no datagram";
        return {};
    }
    auto parsed = dht::krpc::parse(*datagram);
    if (auto* bad = std::get_if<dht::krpc::Malformed>(&parsed)) {
        ADD_FAILURE() << "malformed: " << bad->reason;
        return {};
    }
    return std::get<dht::krpc::Message>(parsed);
}

std::shared_ptr<dht::DHT> make_node(config::DHTConfig cfg) {
    cfg.enabled = true;
    // Replaces whatever port the caller set; 0 lets the system pick a free one.
    cfg.port = 0;
    auto node = dht::NewDHT(cfg);
    EXPECT_TRUE(node.ok()) << node.error().message();
    return node.ok() ? *node : nullptr;
}

}  // namespace dhttest
