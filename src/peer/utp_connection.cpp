/*
 * Runs the receiving and sending halves of one uTP connection without touching a socket or reading
 * a clock. on_packet applies the peer's acknowledgements to the queue out_, adjusts the congestion
 * window, then takes in the packet's data. send and finish only queue packets; take_datagrams
 * decides which of them go out, so it has to be called after each of the other steps that may have
 * made something due. on_timer marks packets for resending or arms a probe, and next_timer says
 * when to call it. Both directions share ack_nr_ and reply_diff_us_, which go out in every
 * datagram.
 */
#include "peer/utp_connection.h"

#include <algorithm>
#include <utility>

namespace peer::utp {
namespace {

using std::chrono::microseconds;

// The cast keeps the low 32 bits, so the value wraps about every 71 minutes. Timestamps are
// therefore only ever subtracted from one another in unsigned arithmetic, which stays right across
// the wrap.
uint32_t micros(Clock::time_point t) {
    return static_cast<uint32_t>(std::chrono::duration_cast<microseconds>(t.time_since_epoch()).count());
}

// Bytes the congestion window may grow by per round trip when the delay is far below target.
constexpr double kGain = 3000;
// Packets ahead of the last one in order that are kept; later ones are dropped (the selective
// ack describes at most this many).
constexpr uint16_t kMaxAhead = 256;

}  // namespace

// The SYN counts as received, so ack_nr_ starts at its number. last_ack_ starts one before our
// first packet, as if all before it were acknowledged: with our_seq 100 it is 99. The window opens
// at two packets.
Connection::Connection(const Packet& syn, uint16_t our_seq, Tuning tuning, Clock::time_point now)
    : tuning_(tuning), recv_id_(static_cast<uint16_t>(syn.connection_id + 1)), send_id_(syn.connection_id),
      seq_nr_(our_seq), ack_nr_(syn.seq_nr), peer_window_(syn.window), cwnd_(2 * tuning.packet_payload),
      ssthresh_(tuning.max_send_buffer), last_ack_(static_cast<uint16_t>(our_seq - 1)), progress_at_(now),
      base_minute_(now), reply_diff_us_(micros(now) - syn.timestamp_us) {}

// Out-of-order bytes count as held too, since they occupy the same budget. The test against the
// limit comes first because the subtraction is unsigned.
uint32_t Connection::advertised_window() const {
    const std::size_t held = received_.size() + ahead_bytes_;
    return static_cast<uint32_t>(held >= tuning_.receive_window ? 0 : tuning_.receive_window - held);
}

std::string Connection::encode(Type type, uint16_t seq, std::string_view payload, Clock::time_point now) {
    Packet p;
    p.type = type;
    p.connection_id = send_id_;
    p.timestamp_us = micros(now);
    p.timestamp_diff_us = reply_diff_us_;
    p.window = advertised_window();
    p.seq_nr = seq;
    p.ack_nr = ack_nr_;
    // The packet at ack_nr + 1 is by definition the missing one, so the mask starts one later.
    // With ack_nr 10 and packets 12 and 45 held, last is 33, the mask takes 8 bytes, and bit 0 of
    // byte 0 and bit 1 of byte 4 are set.
    if (!ahead_.empty()) {
        // Bit i stands for ack_nr + 2 + i.
        const auto last = static_cast<uint16_t>(ahead_.rbegin()->first - ack_nr_ - 2);
        p.sack.assign((last / 32 + 1) * 4, '\0');
        for (const auto& [s, _] : ahead_) {
            const auto bit = static_cast<uint16_t>(s - ack_nr_ - 2);
            p.sack[bit / 8] = static_cast<char>(static_cast<uint8_t>(p.sack[bit / 8]) | (1u << (bit % 8)));
        }
    }
    p.payload = payload;
    return utp::encode(p);
}

std::size_t Connection::send_space() const {
    if (closed_ || finishing_ || buffered_ >= tuning_.max_send_buffer) return 0;
    return tuning_.max_send_buffer - buffered_;
}

// Bytes beyond send_space() are dropped without a word, so the caller asks for the space first.
// Sequence numbers are given out here, not at transmission, which keeps out_ in sequence order.
void Connection::send(std::string_view bytes) {
    bytes = bytes.substr(0, send_space());
    while (!bytes.empty()) {
        const auto n = std::min(bytes.size(), tuning_.packet_payload);
        out_.push_back(Out{.seq = seq_nr_++, .type = Type::data, .payload = std::string(bytes.substr(0, n))});
        buffered_ += n;
        bytes.remove_prefix(n);
    }
}

// The FIN takes a sequence number of its own and waits in out_ like data, so it is resent and
// acknowledged the same way. Having no payload, it leaves buffered_ alone.
void Connection::finish() {
    if (finishing_ || closed_) return;
    finishing_ = true;
    out_.push_back(Out{.seq = seq_nr_++, .type = Type::fin, .payload = {}});
}

void Connection::consume(std::size_t n) { received_.erase(0, n); }

// Counts a packet as acknowledged once, however many acknowledgements name it. Packets never sent
// are passed over, so a peer cannot acknowledge them through the selective mask.
void Connection::mark_acked(Out& o, Clock::time_point now, std::size_t& acked_bytes) {
    if (o.acked || o.transmissions == 0) return;
    o.acked = true;
    // A packet marked for resending was already taken out of in_flight_ when it was marked;
    // subtracting it again would wrap the unsigned counter.
    if (!o.resend) in_flight_ -= o.payload.size();
    acked_bytes += o.payload.size();
    // Round trips only from packets sent once: the acknowledgement of a resent one is ambiguous.
    if (o.transmissions == 1) {
        const auto r = std::chrono::duration_cast<microseconds>(now - o.sent);
        if (!have_rtt_) {
            srtt_ = r;
            rttvar_ = r / 2;
            have_rtt_ = true;
        } else {
            // The deviation is taken against the old average, so it has to come before srtt_
            // moves. With srtt_ 100 ms, rttvar_ 50 ms and a sample of 180 ms, err is 80, rttvar_
            // becomes 57.5 and srtt_ 110; the sum of 340 ms is then raised to the 500 ms default
            // minimum.
            const auto err = srtt_ > r ? srtt_ - r : r - srtt_;
            rttvar_ += (err - rttvar_) / 4;
            srtt_ += (r - srtt_) / 8;
        }
        rto_ = std::clamp<microseconds>(srtt_ + 4 * rttvar_, tuning_.min_timeout, tuning_.max_timeout);
    }
}

void Connection::ack_up_to(uint16_t ack_nr, Clock::time_point now, std::size_t& acked_bytes) {
    // An acknowledgement of a packet not sent yet is ignored.
    if (!seq_less(ack_nr, seq_nr_)) return;
    // out_ is in sequence order, so the first packet past ack_nr ends the walk.
    for (auto& o : out_) {
        if (seq_less(ack_nr, o.seq)) break;
        mark_acked(o, now, acked_bytes);
    }
}

void Connection::read_sack(const Packet& p, Clock::time_point now, std::size_t& acked_bytes) {
    if (p.sack.empty() || out_.empty()) return;
    for (auto& o : out_) {
        // For packets up to ack_nr + 1 the subtraction wraps to a number near 65535, far beyond
        // any mask, so they fail the range test without a separate check.
        const auto bit = static_cast<uint16_t>(o.seq - p.ack_nr - 2);
        if (bit < p.sack.size() * 8 && ((static_cast<uint8_t>(p.sack[bit / 8]) >> (bit % 8)) & 1u))
            mark_acked(o, now, acked_bytes);
    }
    // A packet three later ones overtook is lost, from the oldest on; each is resent at most
    // once per round trip.
    unsigned later = 0;
    // Walking from the newest packet back, later counts the acknowledged ones already passed. With
    // 5 to 9 sent and 7, 8 and 9 acknowledged, both 5 and 6 are found lost; with only 8 and 9
    // acknowledged, none is.
    for (auto it = out_.rbegin(); it != out_.rend(); ++it) {
        if (it->transmissions == 0) continue;
        if (it->acked) {
            ++later;
            continue;
        }
        if (later >= 3 && seq_less(p.ack_nr, it->seq) && may_resend(*it, now)) lose(*it, now);
    }
}

// A packet sent once may be declared lost at once. One already resent gets one and a half round
// trips for its acknowledgement to arrive, or each further selective ack would send it again.
bool Connection::may_resend(const Out& o, Clock::time_point now) const {
    if (o.resend) return false;
    return o.transmissions == 1 || now - o.sent > srtt_ + srtt_ / 2 + std::chrono::milliseconds(1);
}

void Connection::lose(Out& o, Clock::time_point now) {
    if (!o.resend) in_flight_ -= o.payload.size();
    o.resend = true;
    // Several packets lost from one burst are one sign of congestion, so the window is halved for
    // the first and left alone until a round trip (1 ms at least) has passed. A window of 20000
    // becomes 10000, never less than one packet.
    if (now >= loss_until_) {
        cwnd_ = std::max(cwnd_ / 2, tuning_.packet_payload);
        ssthresh_ = cwnd_;
        slow_start_ = false;
        loss_until_ = now + std::max<microseconds>(srtt_, microseconds(1000));
    }
}

// Only the front is removed: a packet acknowledged selectively stays, and keeps its share of
// buffered_, until everything before it is acknowledged. That way our FIN closes the connection
// only once all data has arrived.
void Connection::collect() {
    while (!out_.empty() && out_.front().acked) {
        buffered_ -= out_.front().payload.size();
        const bool fin = out_.front().type == Type::fin;
        out_.pop_front();
        if (fin) closed_ = true;
    }
}

void Connection::grow_window(std::size_t acked_bytes, uint32_t delay_sample, Clock::time_point now) {
    if (acked_bytes == 0) return;
    double off_target = 1.0;
    // A sample of 0 is treated as no measurement, and the window grows as if there were no
    // queueing delay.
    if (delay_sample != 0) {
        // The minimum is kept in two slots that shift after a minute, so an old low value is
        // dropped in time and the base can follow a changed route or drifting clocks.
        if (now - base_minute_ >= std::chrono::minutes(1)) {
            base_delay_[1] = base_delay_[0];
            base_delay_[0] = UINT32_MAX;
            base_minute_ = now;
        }
        base_delay_[0] = std::min(base_delay_[0], delay_sample);
        const uint32_t base = std::min(base_delay_[0], base_delay_[1]);
        const double ours = static_cast<double>(delay_sample - base);
        const auto target = static_cast<double>(tuning_.target_delay.count());
        off_target = std::clamp((target - ours) / target, -1.0, 1.0);
    }
    const double cwnd = static_cast<double>(cwnd_);
    double next = cwnd;
    if (slow_start_ && off_target > 0.5 && cwnd_ < ssthresh_) {
        next = cwnd + static_cast<double>(acked_bytes);
    } else {
        if (off_target < 0) slow_start_ = false;
        // Growth is proportional to the distance from the target. With a base of 20 ms, a sample
        // of 70 ms and a target of 100 ms, off_target is 0.5; 1400 bytes acknowledged at a window
        // of 14000 add 150 bytes. Above the target the term is negative and the window shrinks.
        next = cwnd + kGain * off_target * static_cast<double>(acked_bytes) / cwnd;
    }
    const auto lo = static_cast<double>(tuning_.packet_payload);
    const auto hi = static_cast<double>(std::min(tuning_.max_window, tuning_.max_send_buffer));
    cwnd_ = static_cast<std::size_t>(std::clamp(next, lo, hi));
}

// Every data or FIN packet makes an acknowledgement due, even one dropped below, so that the peer
// learns where ack_nr_ stands.
void Connection::take_data(const Packet& p) {
    if (p.type != Type::data && p.type != Type::fin) return;
    ack_due_ = true;
    const auto next = static_cast<uint16_t>(ack_nr_ + 1);
    if (seq_less(p.seq_nr, next)) return;  // a copy of what is in already: acknowledged again
    if (peer_fin_ && seq_less(fin_seq_, p.seq_nr)) return;
    if (p.type == Type::fin) {
        peer_fin_ = true;
        fin_seq_ = p.seq_nr;
    }
    if (static_cast<uint16_t>(p.seq_nr - next) >= kMaxAhead) return;
    // A peer that sends past the window advertised to it loses what does not fit.
    if (received_.size() + ahead_bytes_ + p.payload.size() > tuning_.receive_window) return;
    // Out-of-order data is copied, because the payload is a view into the datagram. A second copy
    // of the same number is not inserted and must not be counted in ahead_bytes_.
    if (p.seq_nr != next) {
        if (ahead_.emplace(p.seq_nr, std::string(p.payload)).second) ahead_bytes_ += p.payload.size();
        return;
    }
    received_ += p.payload;
    ack_nr_ = p.seq_nr;
    // The packet that filled the gap may release those behind it. With ack_nr_ at 10 and 12 and 13
    // held, the arrival of 11 moves it to 13.
    for (auto it = ahead_.begin(); it != ahead_.end() && it->first == static_cast<uint16_t>(ack_nr_ + 1);
         it = ahead_.erase(it)) {
        received_ += it->second;
        ahead_bytes_ -= it->second.size();
        ack_nr_ = it->first;
    }
    if (peer_fin_ && ack_nr_ == fin_seq_) fin_reached_ = true;
}

void Connection::on_packet(const Packet& p, Clock::time_point now) {
    if (closed_) return;
    if (p.type == Type::reset) {
        closed_ = true;
        return;
    }
    reply_diff_us_ = micros(now) - p.timestamp_us;
    if (p.type == Type::syn) {
        // Our answer was lost: the SYN comes again and gets it again.
        if (p.seq_nr == static_cast<uint16_t>(ack_nr_)) ack_due_ = true;
        return;
    }
    peer_window_ = p.window;
    if (peer_window_ > 0) probe_ = false;
    std::size_t acked = 0;
    // Taken before the acknowledgements are applied, since the duplicate test below asks whether
    // anything was in flight when the packet came.
    const std::size_t before = in_flight_;
    ack_up_to(p.ack_nr, now, acked);
    read_sack(p, now, acked);
    // Three acknowledgements in a row of the same packet, with more in flight: the next is lost.
    if (p.type == Type::state && p.ack_nr == last_ack_ && acked == 0 && before > 0) {
        // Only STATE packets count, as a peer sending data repeats the same ack_nr in each packet.
        // The test for exactly 3 lets one run of duplicates trigger a single resend, of the oldest
        // unacknowledged packet.
        if (++dup_acks_ == 3) {
            for (auto& o : out_)
                if (!o.acked && o.transmissions > 0) {
                    if (may_resend(o, now)) lose(o, now);
                    break;
                }
        }
    } else if (p.ack_nr != last_ack_) {
        dup_acks_ = 0;
    }
    if (seq_less(p.ack_nr, seq_nr_)) last_ack_ = p.ack_nr;
    if (acked > 0) {
        progress_at_ = now;
        timeouts_ = 0;
    }
    grow_window(acked, p.timestamp_diff_us, now);
    // Runs after both kinds of acknowledgement have been read, because it removes the entries they
    // mark. It may close the connection when our FIN is among them.
    collect();
    take_data(p);
}

Clock::time_point Connection::next_timer() const {
    if (closed_) return Clock::time_point::max();
    bool unacked = false, waiting = false;
    for (const auto& o : out_) {
        if (!o.acked && o.transmissions > 0) unacked = true;
        if (o.transmissions == 0 || o.resend) waiting = true;
        if (unacked) break;
    }
    // Sent and not acknowledged, or held back by a closed window: the timeout runs.
    if (unacked || (waiting && peer_window_ == 0 && !probe_)) return progress_at_ + rto_;
    return Clock::time_point::max();
}

void Connection::on_timer(Clock::time_point now) {
    if (closed_ || now < next_timer()) return;
    // With the default of 7, the eighth timeout in a row ends the connection. Any packet newly
    // acknowledged sets the count back to 0.
    if (++timeouts_ > tuning_.max_timeouts) {
        closed_ = true;
        return;
    }
    progress_at_ = now;
    rto_ = std::min<microseconds>(rto_ * 2, tuning_.max_timeout);
    bool any = false;
    for (auto& o : out_) {
        if (o.acked || o.transmissions == 0) continue;
        if (!o.resend) in_flight_ -= o.payload.size();
        o.resend = true;
        any = true;
    }
    if (!any) {
        probe_ = true;  // nothing was lost: the peer's window stayed shut
        return;
    }
    // A timeout is taken as heavy loss: from a window of 20000, ssthresh_ becomes 10000 and
    // sending starts over at one packet, in slow start up to that threshold.
    ssthresh_ = std::max(cwnd_ / 2, 2 * tuning_.packet_payload);
    cwnd_ = tuning_.packet_payload;
    slow_start_ = true;
}

std::vector<std::string> Connection::take_datagrams(Clock::time_point now) {
    std::vector<std::string> out;
    if (closed_) return out;
    const std::size_t window = std::min<std::size_t>(cwnd_, peer_window_);
    bool oldest = true;
    for (auto& o : out_) {
        if (o.acked) continue;
        const bool first = std::exchange(oldest, false);
        if (o.transmissions > 0 && !o.resend) continue;
        // One packet may always be in flight while the peer's window is open (a window smaller
        // than a packet), one probe goes out when a timeout found it shut, and the oldest
        // packet, found lost, goes again at once.
        const bool fits = in_flight_ + o.payload.size() <= window ||
                          (in_flight_ == 0 && (peer_window_ > 0 || probe_)) || (first && o.resend && peer_window_ > 0);
        // Stops rather than skips, so a small packet never overtakes a larger one that is waiting.
        if (!fits) break;
        // Sending into an empty pipe starts the timeout afresh; otherwise idle time before it
        // would count as waiting for an acknowledgement.
        if (in_flight_ == 0 && !o.resend) progress_at_ = now;
        probe_ = false;
        o.sent = now;
        ++o.transmissions;
        o.resend = false;
        in_flight_ += o.payload.size();
        out.push_back(encode(o.type, o.seq, o.payload, now));
        ack_due_ = false;
    }
    // Needed only when no packet went out above, since each of those carries ack_nr_ as well. The
    // STATE shows the next sequence number without using it up, and is not kept for resending.
    if (ack_due_) {
        out.push_back(encode(Type::state, seq_nr_, {}, now));
        ack_due_ = false;
    }
    return out;
}

}  // namespace peer::utp
