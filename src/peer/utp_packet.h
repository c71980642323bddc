// uTP (BEP 29) datagrams on the peer port: the 20-byte header, the selective-ack extension and
// the payload. Pure: parsing and encoding only, so the parser is a fuzz target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace peer::utp {

inline constexpr std::size_t kHeaderSize = 20;
inline constexpr uint8_t kVersion = 1;

enum class Type : uint8_t { data = 0, fin = 1, state = 2, reset = 3, syn = 4 };

struct Packet {
    Type type = Type::state;
    uint16_t connection_id = 0;
    uint32_t timestamp_us = 0;       // the sender's clock when it sent this
    uint32_t timestamp_diff_us = 0;  // the sender's clock minus our timestamp of the last packet it got
    uint32_t window = 0;             // bytes the sender can still take in
    uint16_t seq_nr = 0;
    uint16_t ack_nr = 0;
    // The selective-ack bitmask: bit i (least significant bit of each byte first) acknowledges
    // ack_nr + 2 + i. Empty when the packet has none.
    std::string sack;
    std::string_view payload;  // a view into the datagram
};

// One datagram. Errors: "utp: datagram of <n> bytes is too short", "utp: version <v> or type
// <t> unknown", "utp: extension runs past the datagram", "utp: selective ack of 0 bytes".
// Unknown extensions are skipped.
util::Result<Packet> parse(std::string_view datagram);
// The datagram for p (header, the selective ack when p.sack is not empty, payload).
std::string encode(const Packet& p);

// Whether sequence number a comes before b, in the 16-bit space that wraps.
inline bool seq_less(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)) < 0; }

// The reset for a datagram of a connection this side does not have; nullopt when the datagram
// is a reset itself or does not parse (nothing is answered then). It carries the id the peer
// receives on: a SYN's own connection id, and one less than the id of any later packet (an
// initiator sends on its receive id plus one).
std::optional<std::string> reset_for(std::string_view datagram, uint32_t now_us);

}  // namespace peer::utp
