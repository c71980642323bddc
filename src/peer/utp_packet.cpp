/*
 * Turns uTP datagrams into Packet values and back, with all numbers big-endian. parse checks the
 * length, version and type before it reads any field, then walks the chain of extensions to find
 * where the payload begins. encode writes the same layout, and reset_for combines the two to
 * answer a datagram that belongs to no connection.
 */
#include "peer/utp_packet.h"

#include <fmt/format.h>

namespace peer::utp {
namespace {

// Each byte passes through uint8_t first, because char may be signed and a byte of 0x80 or more
// would otherwise spread its sign bits over the result. The caller checks the bounds.
uint16_t get16(std::string_view s, std::size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]));
}

uint32_t get32(std::string_view s, std::size_t at) {
    return static_cast<uint32_t>(get16(s, at)) << 16 | get16(s, at + 2);
}

void put16(std::string& out, uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
}

void put32(std::string& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v >> 16));
    put16(out, static_cast<uint16_t>(v & 0xFFFF));
}

constexpr uint8_t kSelectiveAck = 1;

}  // namespace

util::Result<Packet> parse(std::string_view d) {
    if (d.size() < kHeaderSize) return util::Error(fmt::format("utp: datagram of {} bytes is too short", d.size()));
    const auto type = static_cast<uint8_t>(static_cast<uint8_t>(d[0]) >> 4);
    const auto version = static_cast<uint8_t>(static_cast<uint8_t>(d[0]) & 0x0F);
    if (version != kVersion || type > static_cast<uint8_t>(Type::syn))
        return util::Error(fmt::format("utp: version {} or type {} unknown", version, type));
    Packet p;
    p.type = static_cast<Type>(type);
    p.connection_id = get16(d, 2);
    p.timestamp_us = get32(d, 4);
    p.timestamp_diff_us = get32(d, 8);
    p.window = get32(d, 12);
    p.seq_nr = get16(d, 16);
    p.ack_nr = get16(d, 18);
    auto next = static_cast<uint8_t>(d[1]);
    std::size_t at = kHeaderSize;
    // Each extension starts with the type of the one after it and its own length, and a type of 0
    // ends the chain. The current type therefore has to be saved before next is overwritten. at
    // never passes d.size(), so the unsigned subtractions cannot wrap.
    while (next != 0) {
        if (d.size() - at < 2) return util::Error("utp: extension runs past the datagram");
        const auto kind = next;
        next = static_cast<uint8_t>(d[at]);
        const auto len = static_cast<uint8_t>(d[at + 1]);
        at += 2;
        if (d.size() - at < len) return util::Error("utp: extension runs past the datagram");
        if (kind == kSelectiveAck) {
            // Multiples of 4 bytes by the protocol, but libtorrent sends any length.
            if (len == 0) return util::Error("utp: selective ack of 0 bytes");
            // The mask is copied, while payload stays a view and is valid only as long as the
            // datagram's buffer.
            p.sack.assign(d.substr(at, len));
        }
        at += len;
    }
    p.payload = d.substr(at);
    return p;
}

std::string encode(const Packet& p) {
    std::string out;
    out.reserve(kHeaderSize + (p.sack.empty() ? 0 : 2 + p.sack.size()) + p.payload.size());
    out += static_cast<char>(static_cast<uint8_t>(p.type) << 4 | kVersion);
    out += static_cast<char>(p.sack.empty() ? 0 : kSelectiveAck);
    put16(out, p.connection_id);
    put32(out, p.timestamp_us);
    put32(out, p.timestamp_diff_us);
    put32(out, p.window);
    put16(out, p.seq_nr);
    put16(out, p.ack_nr);
    if (!p.sack.empty()) {
        out += '\0';
        // The length is a single byte, so a mask may have at most 255 bytes.
        out += static_cast<char>(p.sack.size());
        out += p.sack;
    }
    out += p.payload;
    return out;
}

std::optional<std::string> reset_for(std::string_view datagram, uint32_t now_us) {
    auto in = parse(datagram);
    // Answering a reset with a reset could keep two hosts replying to each other without end.
    if (!in || in->type == Type::reset) return std::nullopt;
    Packet r;
    r.type = Type::reset;
    r.connection_id = in->type == Type::syn ? in->connection_id : static_cast<uint16_t>(in->connection_id - 1);
    r.timestamp_us = now_us;
    r.timestamp_diff_us = now_us - in->timestamp_us;
    r.ack_nr = in->seq_nr;
    return encode(r);
}

}  // namespace peer::utp
