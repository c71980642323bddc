// Gateway processes over the object store, PostgreSQL and Redis while one of them stops and
// comes back: requests in the meantime fail with 503 and a JSON error (never another 5xx, never
// a hang), nothing uploaded then is published, and service resumes with no restart. These stop
// services, so they run only in a set of their own (the storage_faults test sets
// QUENLOW_PRIVATE_CLUSTER); elsewhere they skip.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "cluster_support.h"
#include "crypto/hash.h"
#include "json/json.h"

namespace storage_test {
namespace {

using namespace apptest;
using namespace std::chrono_literals;

constexpr const char* kToken = "fault-session-token";

struct Answer {
    int status = 0;
    std::string body;
};

// curl's answer: the body, then the status on the last line.
Answer curl_answer(const std::string& args) {
    auto [out, rc] = run_command("curl -s -m 20 -A Mozilla/5.0 -w '\\n%{http_code}' " + args);
    Answer a;
    const auto nl = out.rfind('\n');
    if (nl == std::string::npos) return a;
    a.status = std::atoi(out.c_str() + nl + 1);
    a.body = out.substr(0, nl);
    return a;
}

std::string service_command(const std::string& action, const std::string& service) {
    return QUENLOW_SOURCE_DIR "/scripts/test-cluster.sh " + action + " " + service + " " +
           std::getenv("CLUSTER_ENV_FILE");
}

class ClusterFaults : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (!std::getenv("QUENLOW_PRIVATE_CLUSTER") || !std::getenv("CLUSTER_ENV_FILE"))
            GTEST_SKIP() << "stops services: runs only as storage_faults, on a set of its own";
        if (!have_s3() || !have_postgres() || test_redis_url().empty()) GTEST_SKIP() << "no cluster in the environment";
        // Traffic runs as fast as it can: the upload limit is out of its way.
        procs_.start(2, "",
                     "cluster:\n  redis_url: " + test_redis_url() +
                         "\nrate_limiting:\n  upload:\n    requests_per_second: 1000\n    burst_size: 1000\n");
        procs_.add_session(kToken, std::string(64, 'f'));
    }
    void TearDown() override {
        if (stopped_) (void)run_command(service_command("start", GetParam()));
    }
    fs::path file(const std::string& name, std::size_t size) {
        const fs::path p = procs_.gw[0]->dir() / name;
        std::ofstream(p, std::ios::binary) << crypto::random_bytes(size);
        return p;
    }
    Answer upload(std::size_t i, const fs::path& f) {
        return curl_answer("-H 'Authorization: Bearer " + std::string(kToken) + "' -F 'file=@" + f.string() + "' " +
                           GatewayProcesses::url(*procs_.gw[i], "/api/upload"));
    }
    Answer download(std::size_t i, const std::string& hash) {
        return curl_answer("-o /dev/null " + GatewayProcesses::url(*procs_.gw[i], "/api/download/" + hash));
    }
    // The first answer of call with status want, or the last one after tries a quarter second apart.
    static Answer until(int want, int tries, const std::function<Answer()>& call) {
        Answer a;
        for (int i = 0; i < tries; ++i) {
            a = call();
            if (a.status == want) break;
            std::this_thread::sleep_for(250ms);
        }
        return a;
    }
    static std::string hash_of(const fs::path& f) {
        std::ifstream in(f, std::ios::binary);
        return crypto::sha256_hex(std::string(std::istreambuf_iterator<char>(in), {}));
    }

    GatewayProcesses procs_;
    bool stopped_ = false;
};

TEST_P(ClusterFaults, RequestsFailWith503WhileAServiceIsDownAndResumeWhenItReturns) {
    const std::string service = GetParam();
    const fs::path before = file("before.bin", 3 << 20), during = file("during.bin", 3 << 20);
    auto first = upload(0, before);
    ASSERT_EQ(first.status, 200) << first.body << procs_.gw[0]->log();
    const std::string kept = hash_of(before), refused = hash_of(during);

    // Traffic through both processes across the outage: every answer is a success or a 503.
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::map<int, int> statuses;
    std::vector<std::string> bad;
    std::jthread traffic([&] {
        for (std::size_t n = 0; !stop; ++n) {
            const fs::path f = file("traffic" + std::to_string(n % 4) + ".bin", 1 << 20);
            for (const Answer& a : {upload(n % 2, f), download((n + 1) % 2, kept)}) {
                std::lock_guard lock(mu);
                ++statuses[a.status];
                if (a.status != 200 && a.status != 503) bad.push_back(std::to_string(a.status) + " " + a.body);
            }
        }
    });

    // Gone before traffic is joined, also on an early return.
    struct StopTraffic {
        std::atomic<bool>& stop;
        ~StopTraffic() { stop = true; }
    } stop_traffic{stop};

    ASSERT_EQ(run_command(service_command("stop", service)).second, 0);
    stopped_ = true;
    // Without Redis the shared login challenges are gone while uploads and downloads go on
    // (rate limits fail open); without the object store or the database, uploads are refused.
    const bool only_logins = service == "redis";
    const Answer refused_call = until(503, 20, [&] {
        return only_logins ? curl_answer(GatewayProcesses::url(*procs_.gw[1], "/api/auth/challenge"))
                           : upload(1, during);
    });
    EXPECT_EQ(refused_call.status, 503) << refused_call.body;
    auto error = json::parse(refused_call.body);
    ASSERT_TRUE(error && error->is_object() && error->contains("error") && (*error)["error"].is_object())
        << refused_call.body;
    EXPECT_EQ((*error)["error"]["code"], 503) << refused_call.body;
    EXPECT_FALSE((*error)["error"]["message"].get<std::string>().empty()) << refused_call.body;
    if (only_logins) {
        EXPECT_EQ(upload(1, during).status, 200);
    }

    ASSERT_EQ(run_command(service_command("start", service)).second, 0);
    stopped_ = false;
    const Answer again = until(200, 120, [&] { return download(0, kept); });
    EXPECT_EQ(again.status, 200) << again.body;
    stop = true;
    traffic.join();
    EXPECT_TRUE(bad.empty()) << bad.front();
    EXPECT_GT(statuses[200], 0);

    // What was refused was never published; sent again, it is.
    if (!only_logins) {
        EXPECT_EQ(download(1, refused).status, 404);
    }
    auto retried = upload(1, during);
    EXPECT_EQ(retried.status, 200) << retried.body;
    EXPECT_EQ(download(0, refused).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Services, ClusterFaults, ::testing::Values("rgw", "postgres", "redis"));

}  // namespace
}  // namespace storage_test
