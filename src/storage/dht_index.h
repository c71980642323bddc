// The DHT bootstrap's records in the metadata database: the torrents it announced
// (dht_announces) and the DHT nodes it has known (dht_nodes).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace storage {

class Backend;
class DB;
using TimePoint = std::chrono::system_clock::time_point;

struct DHTNodeRecord {
    std::string NodeID;  // 40 hexadecimal characters
    std::string IP;
    int64_t Port = 0;
    TimePoint LastSeen;
};

// Row counts for the statistics; a count that cannot be read is 0.
struct DHTCounts {
    int64_t total_announces = 0, recent_announces = 0, total_nodes = 0, active_nodes = 0;
};

class DHTIndex {
public:
    virtual ~DHTIndex() = default;
    // Both tables, then their three indexes. Error: "failed to create table: <cause>".
    virtual util::Status create_tables() = 0;
    // Info hashes recorded within the last day.
    virtual util::Result<std::vector<std::string>> recent_announces() = 0;
    // At most limit nodes seen within the window, highest reputation first, then latest seen.
    virtual util::Result<std::vector<DHTNodeRecord>> recent_nodes(std::chrono::seconds within, int limit) = 0;
    // Inserts or replaces the hash's row with the port and the current time, keeping its
    // peer_count.
    virtual util::Status record_announce(const std::string& info_hash, int port) = 0;
    // Inserts or refreshes the nodes (last_seen, address), keeping reputation and first_seen.
    virtual util::Status record_nodes(const std::vector<DHTNodeRecord>& nodes) = 0;
    virtual util::Result<int64_t> delete_nodes_seen_before(TimePoint t) = 0;
    virtual util::Result<int64_t> delete_announces_before(TimePoint t) = 0;
    // Announces and nodes in all and within the last hour.
    virtual DHTCounts counts() = 0;
};

// The tables in the backend's process-local database (SQLite, whatever holds the files).
std::unique_ptr<DHTIndex> new_dht_index(Backend& backend);
std::unique_ptr<DHTIndex> new_dht_index(std::shared_ptr<DB> db);

}  // namespace storage
