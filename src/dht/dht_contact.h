// One DHT contact point, as the bootstrap lists them for the torrents the gateway makes.
#pragma once

#include <string>

namespace dht {

struct APINodeInfo {
    std::string IP;
    int Port = 0;
};

}  // namespace dht
