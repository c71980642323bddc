// Fakes for the tracker tests: a Gateway with fixed answers, a recording ResponseWriter, a
// settable clock, and announce query building with raw binary values.
#pragma once

#include <atomic>
#include <map>
#include <set>
#include <string>

#include "http/http.h"
#include "http_fakes.h"
#include "tracker/tracker.h"

namespace tracker::testing {

class FakeGateway : public Gateway {
public:
    std::string public_url = "http://10.1.2.3:9876";
    std::set<std::string> valid;                  // info hashes (hex)
    std::map<std::string, std::string> webseeds;  // info hash -> URL

    std::string GetPublicURL() const override { return public_url; }
    std::string GetWebSeedURL(const std::string& h) const override {
        auto it = webseeds.find(h);
        return it == webseeds.end() ? std::string() : it->second;
    }
    bool IsValidInfoHash(const std::string& h) const override { return valid.count(h) > 0; }
    int64_t peer_port = 0;  // the seed on the peer wire; 0: none
    int64_t get_peer_port() const override { return peer_port; }
};

using FakeWriter = testsupport::Recorder;

struct FakeClock {
    Clock::time_point t = Clock::time_point{} + std::chrono::hours(1000000);
    std::function<Clock::time_point()> fn() {
        return [this] { return t; };
    }
};

// Percent-encodes every byte, as clients send binary info hashes and peer ids.
std::string escape_all(std::string_view bytes);
// A 20-byte value derived from n.
std::string bytes20(int n);
std::string hex(const std::string& raw);

}  // namespace tracker::testing
