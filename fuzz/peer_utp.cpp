// uTP datagrams as a hostile peer sends them: each parses or fails, what parses encodes back
// to the same bytes when it has no unknown extension, a reset answers only the right ids, and a
// connection fed the datagrams in order (the first as its SYN) keeps its bounds.
#include "fuzz_support.h"
#include "peer/utp_connection.h"
#include "peer/utp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view in = fuzz::text(data, size);
    using namespace peer::utp;
    std::optional<Connection> conn;
    auto now = Clock::time_point() + std::chrono::hours(1);
    Tuning t;
    t.packet_payload = 64;
    t.max_send_buffer = 4096;
    t.receive_window = 2048;
    // Datagrams are separated by "|#|"; the bytes between them decide the time that passes.
    while (!in.empty()) {
        const auto cut = in.find("|#|");
        const std::string_view d = in.substr(0, cut);
        in = cut == std::string_view::npos ? std::string_view{} : in.substr(cut + 3);
        auto p = parse(d);
        if (auto r = reset_for(d, 5)) {
            FUZZ_CHECK(p.ok() && p->type != Type::reset);
            auto back = parse(*r);
            FUZZ_CHECK(back.ok() && back->type == Type::reset);
            FUZZ_CHECK(back->connection_id ==
                       (p->type == Type::syn ? p->connection_id : static_cast<uint16_t>(p->connection_id - 1)));
        }
        if (!p) {
            FUZZ_CHECK(!reset_for(d, 5));
            continue;
        }
        FUZZ_CHECK(p->payload.size() + kHeaderSize <= d.size());
        if (d[1] == 0 || (d[1] == 1 && !p->sack.empty() && d[kHeaderSize] == 0)) FUZZ_CHECK(encode(*p) == d);
        if (!conn) {
            conn.emplace(*p, 100, t, now);
            conn->send(std::string(3000, 'x'));
        } else {
            conn->on_packet(*p, now);
        }
        now += std::chrono::milliseconds(d.size() % 7 == 0 ? 700 : 1);
        conn->on_timer(now);
        for (const auto& out : conn->take_datagrams(now)) {
            FUZZ_CHECK(parse(out).ok());
            FUZZ_CHECK(out.size() <= kHeaderSize + 2 + 64 + t.packet_payload);
        }
        FUZZ_CHECK(conn->in_flight() <= t.max_send_buffer);
        FUZZ_CHECK(conn->received().size() <= t.receive_window);
        conn->consume(conn->received().size() / 2);
        if (conn->send_space() > 0) conn->send(std::string(conn->send_space(), 'y'));
    }
    return 0;
}
