// Nostr event JSON: what reads back from the wire form is the same event, the serialization
// behind the id is JSON, and an event signed here verifies after a trip through the wire form.
#include <utility>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "nostr/event.h"

namespace {

bool same(const nostr::Event& a, const nostr::Event& b) {
    return a.id == b.id && a.pubkey == b.pubkey && a.created_at == b.created_at && a.kind == b.kind &&
           a.tags == b.tags && a.content == b.content && a.sig == b.sig;
}

constexpr std::string_view kSecret = "0000000000000000000000000000000000000000000000000000000000000003";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    auto ev = nostr::parse_event(fuzz::text(data, size));
    if (!ev) return 0;
    (void)nostr::verify_signature(*ev);
    (void)nostr::check_signature(*ev);

    auto wire = nostr::parse_event(nostr::event_to_json(*ev));
    FUZZ_CHECK(wire);
    FUZZ_CHECK(same(*wire, *ev));
    auto value = nostr::event_from_json(nostr::event_to_value(*ev));
    FUZZ_CHECK(value);
    FUZZ_CHECK(same(*value, *ev));

    auto serialized = nlohmann::json::parse(nostr::serialize(*ev), nullptr, false);
    FUZZ_CHECK(!serialized.is_discarded() && serialized.is_array() && serialized.size() == 6);
    // The id is computed over the numbers the client sent, not over some other reading of them.
    auto sent = nlohmann::json::parse(fuzz::text(data, size));
    for (auto [key, at] : {std::pair{"created_at", std::size_t{2}}, std::pair{"kind", std::size_t{3}}})
        if (auto it = sent.find(key); it != sent.end() && !it->is_null())
            FUZZ_CHECK(serialized[at].dump() == it->dump());

    nostr::Event signed_ev = *ev;
    FUZZ_CHECK(nostr::sign(signed_ev, kSecret));
    auto back = nostr::parse_event(nostr::event_to_json(signed_ev));
    FUZZ_CHECK(back);
    FUZZ_CHECK(nostr::check_signature(*back));
    return 0;
}
