// The DHT announcer as the rest of the gateway sees it: new torrents to announce, and the
// figures of the status endpoints.
#pragma once

#include <string>

#include "json/json.h"

namespace dht {

class DHTBootstrap {
public:
    virtual ~DHTBootstrap() = default;
    virtual void AnnounceNewTorrent(const std::string& info_hash, int port) = 0;
    virtual json::Value GetDHTStats() = 0;
};

}  // namespace dht
