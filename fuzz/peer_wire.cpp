// The peer wire as a hostile peer writes it: the input is a handshake followed by length-
// prefixed messages, each parsed as the seed parses it. Nothing may break an invariant, and
// what parses encodes back to the same bytes where the codec has an encoder.
#include "peer/peer_wire.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view in = fuzz::text(data, size);
    if (in.size() >= peer::kHandshakeSize) {
        auto h = peer::parse_handshake(in.substr(0, peer::kHandshakeSize));
        if (h) FUZZ_CHECK(peer::encode_handshake(*h) == in.substr(0, peer::kHandshakeSize));
        in.remove_prefix(peer::kHandshakeSize);
    }
    while (in.size() >= 4) {
        auto len = peer::parse_length(in.substr(0, 4));
        if (!len) {
            uint64_t n = 0;
            for (int i = 0; i < 4; ++i) n = n << 8 | static_cast<uint8_t>(in[static_cast<std::size_t>(i)]);
            FUZZ_CHECK(n > peer::kMaxMessage);
            return 0;
        }
        FUZZ_CHECK(*len <= peer::kMaxMessage);
        in.remove_prefix(4);
        const std::string_view body = in.substr(0, std::min<std::size_t>(*len, in.size()));
        in.remove_prefix(body.size());
        auto m = peer::parse_message(body);
        if (!m) continue;
        FUZZ_CHECK(m->keep_alive == body.empty());
        FUZZ_CHECK(m->payload.size() <= body.size());
        using peer::MsgId;
        const auto id = static_cast<MsgId>(m->id);
        if (id == MsgId::request || id == MsgId::cancel || id == MsgId::reject) {
            FUZZ_CHECK(peer::encode_block_message(id, m->index, m->begin, m->length).substr(4) == body);
            // Geometry of a 1 GiB torrent of 1 MiB pieces: an accepted request lies inside it.
            if (peer::check_request(int64_t{1} << 30, 1 << 20, m->index, m->begin, m->length) == peer::RequestCheck::ok)
                FUZZ_CHECK(int64_t{m->index} * (1 << 20) + m->begin + m->length <= int64_t{1} << 30 &&
                           m->length <= peer::kMaxRequest);
        }
        if (id == MsgId::have) FUZZ_CHECK(peer::encode_have(m->index).substr(4) == body);
        if (id == MsgId::extended) {
            if (m->ext_id == 0) (void)peer::parse_extension_handshake(m->payload);
            auto md = peer::parse_metadata_message(m->payload);
            if (md) {
                FUZZ_CHECK(static_cast<int64_t>(md->type) >= 0 && static_cast<int64_t>(md->type) <= 2);
                const std::string info(40000, 'i');
                auto answer = peer::parse_metadata_message(peer::encode_metadata_answer(info, md->piece));
                FUZZ_CHECK(answer && answer->piece == md->piece);
            }
        }
    }
    return 0;
}
