// Host-name lookups for relay connections. getaddrinfo blocks and cannot be cancelled, so it
// runs on a few threads of its own per lane (started on first use, joined when the lane goes
// at exit); a connection that gives up first marks its lookup abandoned and is not called back.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "nostr/relay_conn.h"

namespace nostr::detail {
namespace {

struct Lookup {
    std::string host;
    std::shared_ptr<std::atomic<bool>> abandoned;
    std::function<void(LookupResult)> done;
};

LookupResult getaddrinfo_addresses(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return util::Error(std::string("resolve: ") + ::gai_strerror(rc));
    std::vector<boost::asio::ip::address> out;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        boost::asio::ip::address a;
        if (ai->ai_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            a = boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
        } else if (ai->ai_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            boost::asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, bytes.size());
            a = boost::asio::ip::address_v6(bytes, sin6->sin6_scope_id);
        } else {
            continue;
        }
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    ::freeaddrinfo(res);
    if (out.empty()) return util::Error("resolve: no addresses for " + host);
    return out;
}

class LookupThreads {
public:
    static constexpr std::size_t kThreads = 2;

    LookupThreads() = default;
    LookupThreads(const LookupThreads&) = delete;
    LookupThreads& operator=(const LookupThreads&) = delete;
    // Waiting lookups are dropped; one under way ends within the resolver's own timeout.
    ~LookupThreads() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            waiting_.clear();
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }
    // Waiting lookups; each belongs to a connection holding a connection slot, so this is
    // only reached when abandoned lookups pile up behind stuck name servers.
    static constexpr std::size_t kMaxWaiting = kDefaultRelayConnectionLimit;

    bool submit(Lookup job) {
        std::unique_lock lock(mu_);
        if (stopping_) return false;
        if (waiting_.size() >= kMaxWaiting) {
            std::erase_if(waiting_, [](const Lookup& l) { return l.abandoned->load(); });
            if (waiting_.size() >= kMaxWaiting) return false;
        }
        waiting_.push_back(std::move(job));
        if (threads_.size() < kThreads && waiting_.size() > idle_) threads_.emplace_back([this] { run(); });
        lock.unlock();
        cv_.notify_one();
        return true;
    }

private:
    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            ++idle_;
            cv_.wait(lock, [&] { return !waiting_.empty() || stopping_; });
            --idle_;
            if (stopping_) return;
            Lookup job = std::move(waiting_.front());
            waiting_.pop_front();
            if (job.abandoned->load()) continue;
            lock.unlock();
            job.done(getaddrinfo_addresses(job.host));
            job = {};
            lock.lock();
        }
    }

    std::mutex mu_;  // guards everything below
    std::condition_variable cv_;
    std::deque<Lookup> waiting_;
    std::vector<std::thread> threads_;  // at most kThreads, each joined by the destructor
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

LookupThreads& lane_threads(LookupLane lane) {
    // The event loops are never destroyed, so a lookup that ends during exit may still post
    // its answer to one.
    static LookupThreads trusted;
    static LookupThreads untrusted;
    return lane == LookupLane::trusted ? trusted : untrusted;
}

}  // namespace

void lookup_host(const std::string& host, LookupLane lane, std::shared_ptr<std::atomic<bool>> abandoned,
                 std::function<void(LookupResult)> done) {
    if (!lane_threads(lane).submit({host, std::move(abandoned), done}))
        done(util::Error("resolve: too many lookups waiting"));
}

}  // namespace nostr::detail
