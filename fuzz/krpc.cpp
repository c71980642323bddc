// KRPC datagrams: parsing never fails an invariant, and what parses encodes back to a
// datagram that parses to the same message.
#include "dht/dht_krpc.h"
#include "fuzz_support.h"

using dht::krpc::Kind;
using dht::krpc::Message;

// Parses the input, rebuilds it with the encoder for its kind, then parses that and compares the
// two messages field by field. Comparing messages instead of bytes means the input itself need not
// be in the encoder's form.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    auto parsed = dht::krpc::parse(fuzz::text(data, size));
    if (auto* bad = std::get_if<dht::krpc::Malformed>(&parsed)) {
        // A rejected datagram may have an empty transaction id, but its length is still bounded;
        // an accepted one must have a non-empty id.
        FUZZ_CHECK(bad->t.size() <= dht::krpc::kMaxTransactionID);
        FUZZ_CHECK(!bad->reason.empty());
        return 0;
    }
    const Message& m = std::get<Message>(parsed);
    FUZZ_CHECK(!m.t.empty() && m.t.size() <= dht::krpc::kMaxTransactionID);
    FUZZ_CHECK(m.nodes.size() <= dht::krpc::kMaxNodes && m.values.size() <= dht::krpc::kMaxValues);

    std::string again;
    if (m.kind == Kind::query) {
        // The port range matters only without implied_port: port 0 passes when the flag is set and
        // fails when it is not.
        if (m.method == "announce_peer") FUZZ_CHECK(m.implied_port || (m.port >= 1 && m.port <= 65535));
        torrent::Dict args;
        // Arguments are added only for the methods that use them. A target parsed for any other
        // method would be lost here and fail the comparison below.
        if (m.method == "find_node") args["target"] = m.target.str();
        if (m.method == "get_peers" || m.method == "announce_peer") args["info_hash"] = m.info_hash.str();
        if (m.method == "announce_peer") {
            args["token"] = m.token;
            args["port"] = m.port;
            args["implied_port"] = m.implied_port ? 1 : 0;
        }
        again = dht::krpc::encode_query(m.t, m.method, m.id, std::move(args));
    } else if (m.kind == Kind::response) {
        torrent::Dict r;
        // Empty fields are left out, so the second parse must read a missing key as empty for the
        // messages to match.
        if (!m.nodes.empty()) r["nodes"] = dht::encode_nodes(m.nodes);
        if (!m.token.empty()) r["token"] = m.token;
        if (!m.values.empty()) {
            torrent::List values;
            for (const auto& v : m.values) values.emplace_back(v.compact());
            r["values"] = std::move(values);
        }
        again = dht::krpc::encode_response(m.t, m.id, std::move(r));
    } else {
        // No node id is passed for an error, so the id comparison below holds only if both parses
        // leave the same id in the message.
        again = dht::krpc::encode_error(m.t, m.code, m.error_message);
    }
    auto reparsed = dht::krpc::parse(again);
    FUZZ_CHECK(std::holds_alternative<Message>(reparsed));
    const Message& n = std::get<Message>(reparsed);
    // The same fields are compared whatever the kind, so those a kind does not carry, such as the
    // code of a query, must come out equal from both parses.
    FUZZ_CHECK(n.t == m.t && n.kind == m.kind && n.method == m.method && n.id == m.id);
    FUZZ_CHECK(n.target == m.target && n.info_hash == m.info_hash && n.port == m.port);
    FUZZ_CHECK(n.implied_port == m.implied_port && n.token == m.token);
    FUZZ_CHECK(n.nodes == m.nodes && n.values == m.values);
    FUZZ_CHECK(n.code == m.code && n.error_message == m.error_message);
    return 0;
}
