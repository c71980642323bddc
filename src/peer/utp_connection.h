// One accepted uTP connection as a state machine: the peer's datagrams in, the application's
// bytes in, the datagrams to send out; the clock is passed in and nothing here touches a socket.
// What it keeps is bounded: sent and unacknowledged bytes by Tuning::max_send_buffer, the
// peer's bytes not yet taken or out of order by Tuning::receive_window (what it advertises).
// Sending follows the peer's advertised window and a delay-based congestion window that backs
// off when the one-way delay the peer reports rises above the target; losses are found by a
// retransmission timeout, three duplicate acknowledgements or three later packets acknowledged
// selectively.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "peer/utp_packet.h"

namespace peer::utp {

using Clock = std::chrono::steady_clock;

struct Tuning {
    std::size_t packet_payload = 1400;         // data bytes per packet
    std::size_t max_send_buffer = 256 * 1024;  // bytes queued or unacknowledged, at most
    // The congestion window's ceiling: a burst of more overflows the receive buffer of a UDP
    // socket of the system's default size (libtorrent's), which loses the rest of the burst.
    std::size_t max_window = 64 * 1024;
    std::size_t receive_window = 64 * 1024;  // the peer's bytes held here, at most
    std::chrono::microseconds target_delay{100'000};
    std::chrono::milliseconds min_timeout{500};
    std::chrono::milliseconds max_timeout{30'000};
    unsigned max_timeouts = 7;  // timeouts in a row without progress: the peer is gone
};

class Connection {
public:
    // Accepts a SYN (its connection id the peer's receive id); the STATE that answers it is the
    // first datagram. our_seq: the initial sequence number (random).
    Connection(const Packet& syn, uint16_t our_seq, Tuning tuning, Clock::time_point now);

    uint16_t recv_id() const { return recv_id_; }  // what the peer's packets carry after the SYN
    uint16_t syn_id() const { return send_id_; }   // the SYN's, which it may send again

    // A datagram of this connection (its id matched).
    void on_packet(const Packet& p, Clock::time_point now);
    // Bytes of the application send() takes now; 0 after finish().
    std::size_t send_space() const;
    void send(std::string_view bytes);
    // Nothing more will be sent: a FIN follows what is queued.
    void finish();
    // Retransmissions and probes that are due.
    void on_timer(Clock::time_point now);
    // When on_timer has work next; max() when nothing waits.
    Clock::time_point next_timer() const;
    // What may go out now, in order (data within the windows, then an acknowledgement if one is due).
    std::vector<std::string> take_datagrams(Clock::time_point now);

    // The peer's bytes in order, not yet consumed.
    std::string_view received() const { return received_; }
    void consume(std::size_t n);
    // The peer sent FIN and every byte before it is in received().
    bool peer_finished() const { return peer_fin_ && fin_reached_; }
    // Ended: reset by the peer, our FIN acknowledged, or the peer stopped answering.
    bool closed() const { return closed_; }

    std::size_t in_flight() const { return in_flight_; }
    std::size_t congestion_window() const { return cwnd_; }
    std::chrono::microseconds timeout() const { return rto_; }

private:
    struct Out {
        uint16_t seq;
        Type type;
        std::string payload;
        Clock::time_point sent{};
        unsigned transmissions = 0;
        bool acked = false;
        bool resend = false;
    };

    std::string encode(Type type, uint16_t seq, std::string_view payload, Clock::time_point now);
    uint32_t advertised_window() const;
    void ack_up_to(uint16_t ack_nr, Clock::time_point now, std::size_t& acked_bytes);
    void read_sack(const Packet& p, Clock::time_point now, std::size_t& acked_bytes);
    void mark_acked(Out& o, Clock::time_point now, std::size_t& acked_bytes);
    void take_data(const Packet& p);
    void grow_window(std::size_t acked_bytes, uint32_t delay_sample, Clock::time_point now);
    void lose(Out& o, Clock::time_point now);
    bool may_resend(const Out& o, Clock::time_point now) const;
    void collect();

    Tuning tuning_;
    uint16_t recv_id_, send_id_;
    uint16_t seq_nr_;  // the next packet's
    uint16_t ack_nr_;  // the last of the peer's packets received in order
    bool closed_ = false;
    bool finishing_ = false;  // FIN queued
    bool ack_due_ = true;     // the answer to the SYN first

    std::deque<Out> out_;
    std::size_t buffered_ = 0;   // payload bytes in out_
    std::size_t in_flight_ = 0;  // payload bytes sent, not acknowledged, not marked lost
    uint32_t peer_window_;
    std::size_t cwnd_;
    std::size_t ssthresh_;
    bool slow_start_ = true;
    uint16_t last_ack_ = 0;
    unsigned dup_acks_ = 0;
    Clock::time_point loss_until_{};  // one window reduction per round trip

    std::chrono::microseconds srtt_{0}, rttvar_{0}, rto_{1'000'000};
    bool have_rtt_ = false;
    Clock::time_point progress_at_;  // last acknowledgement that moved the window, or the last send into an empty one
    unsigned timeouts_ = 0;
    bool probe_ = false;  // the peer's window is closed: one packet may go out anyway

    // Base delay: the smallest one-way delay sample of the current and the previous minute.
    std::array<uint32_t, 2> base_delay_{UINT32_MAX, UINT32_MAX};
    Clock::time_point base_minute_;

    uint32_t reply_diff_us_ = 0;  // our clock minus the peer's timestamp on its last packet
    std::string received_;
    std::map<uint16_t, std::string, bool (*)(uint16_t, uint16_t)> ahead_{seq_less};  // out of order
    std::size_t ahead_bytes_ = 0;
    bool peer_fin_ = false, fin_reached_ = false;
    uint16_t fin_seq_ = 0;
};

}  // namespace peer::utp
