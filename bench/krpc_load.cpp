// KRPC load on loopback: THREADS sockets each keep WINDOW queries (ping, find_node and
// get_peers in turn) in flight against 127.0.0.1:PORT for SECONDS and count the answers.
// Prints the answers per second.
//   krpc_load PORT [SECONDS] [THREADS] [WINDOW]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dht/dht_krpc.h"

namespace {

using Clock = std::chrono::steady_clock;

// Builds the three datagrams once per worker, so the timed loop does no encoding. The transaction
// ids are fixed because answers are counted, not matched to queries. The node id differs by thread
// (thread 1 starts 17, 18, 19), while the target is the same for all.
std::vector<std::string> queries(int thread) {
    dht::NodeID id, target;
    for (std::size_t i = 0; i < dht::NodeIDLength; ++i) {
        id.bytes[i] = static_cast<uint8_t>(thread * 17 + i);
        target.bytes[i] = static_cast<uint8_t>(255 - i);
    }
    return {dht::krpc::encode_query("pi", "ping", id),
            dht::krpc::encode_query("fn", "find_node", id, torrent::Dict{{"target", target.str()}}),
            dht::krpc::encode_query("gp", "get_peers", id, torrent::Dict{{"info_hash", target.str()}})};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: krpc_load PORT [SECONDS] [THREADS] [WINDOW]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    const int threads = argc > 3 ? std::atoi(argv[3]) : 4;
    const int window = argc > 4 ? std::atoi(argv[4]) : 32;
    std::atomic<long> answered{0};
    // Set before the workers start, so they share one deadline and their start-up falls inside the
    // measured time.
    const auto end = Clock::now() + std::chrono::seconds(seconds);

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            const auto msgs = queries(t);
            // The socket is connected below, so send and recv need no address and the kernel
            // delivers only datagrams from the target port.
            int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(port));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
            // Kept local and added to the shared atomic once at the end, so workers do not contend
            // for it while measuring.
            long mine = 0;
            int outstanding = 0;
            std::size_t next = 0;
            char buf[2048];
            while (Clock::now() < end) {
                // Tops the window up: with a window of 32, five answers leave 27 outstanding and
                // five more queries go out. A failed send ends only this round of sending, and the
                // poll below still runs.
                while (outstanding < window) {
                    const auto& m = msgs[next++ % msgs.size()];
                    if (::send(fd, m.data(), m.size(), 0) < 0) break;
                    ++outstanding;
                }
                pollfd p{fd, POLLIN, 0};
                // Answers lost to a full buffer are given up after a short wait.
                if (::poll(&p, 1, 50) != 1) {
                    // Starting from zero sends a full new window. Answers to the abandoned queries
                    // still count if they come later.
                    outstanding = 0;
                    continue;
                }
                // One poll may cover many queued answers, so this drains them without blocking;
                // recv returns -1 once the queue is empty.
                while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
                    ++mine;
                    // Late answers to abandoned queries can outnumber the outstanding ones.
                    // Without the guard the count would go negative, and -8 would let 40 queries
                    // out on a window of 32.
                    if (outstanding > 0) --outstanding;
                }
            }
            answered += mine;
            ::close(fd);
        });
    for (auto& w : workers) w.join();
    std::printf("%.0f\n", static_cast<double>(answered) / seconds);
    return 0;
}
