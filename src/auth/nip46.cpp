/*
 * Logs a user in through a remote signer reached over Nostr relays. ValidateNIP46 checks the URL
 * and takes a PendingNIP46 place, then establishNIP46Connection makes a fresh client key,
 * subscribes and sends connect, get_public_key and sign_event in turn, each after the answer to
 * the one before. sendNIP46Request encrypts and signs the requests, and decryptNIP46Response opens
 * the answers. check_ni_p46_login checks the signed event and yields the user's pubkey. One
 * deadline bounds the wait for all the answers.
 */
#include <algorithm>
#include <random>
#include <thread>

#include <boost/url/parse.hpp>

#include "auth/auth.h"
#include "crypto/hash.h"
#include "crypto/secp256k1.h"
#include "log/log.h"
#include "nostr/nip44.h"

namespace auth {
namespace {

using Steady = std::chrono::steady_clock;

std::string request_id() {
    static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 rng{std::random_device{}()};
    // The bounds are inclusive: 62 letters give indexes 0 to 61.
    std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
    std::string id(16, ' ');
    for (char& c : id) c = kLetters[pick(rng)];
    return id;
}

nlohmann::json make_request(const std::string& method, std::vector<std::string> params) {
    return nlohmann::json{{"id", request_id()}, {"method", method}, {"params", std::move(params)}};
}

// The connect request carries the connection secret; logs show it redacted.
std::string loggable(const nlohmann::json& request) {
    nlohmann::json copy = request;
    // params[0] is the signer's pubkey and params[1] the secret; without a secret the list has one
    // entry and is left alone.
    if (copy.value("method", "") == "connect" && copy["params"].size() > 1) copy["params"][1] = "<redacted>";
    // Invalid UTF-8 is replaced here, since a plain dump would throw.
    return copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Sets present only for a string, so a member that is null, as in "error": null, counts as absent.
// The flag also tells an empty string from a missing member.
std::string string_member(const nlohmann::json& j, const char* key, bool& present) {
    auto it = j.find(key);
    present = it != j.end() && it->is_string();
    return present ? it->get<std::string>() : "";
}

int64_t unix_seconds(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The signer's request to sign the login event: kind 27235 naming the challenge.
nlohmann::json sign_login_request(const std::string& user_pubkey, const std::string& challenge, int64_t created_at) {
    const nlohmann::json tmpl = {{"kind", 27235},
                                 {"created_at", created_at},
                                 {"tags", std::vector<std::vector<std::string>>{{"challenge", challenge}}},
                                 {"content", ""},
                                 {"pubkey", user_pubkey}};
    // The template goes in as JSON text because request params are strings. It has no id or
    // signature: the signer's answer brings the complete event, which check_ni_p46_login parses.
    return make_request("sign_event", {tmpl.dump()});
}

}  // namespace

// A place among the NIP-46 logins in progress, held for the whole exchange.
class NostrAuth::PendingNIP46 {
public:
    // Counts itself in only while there is room; the test and the increment share one lock, so two
    // logins cannot both take the last place. The caller must ask admitted() before going on.
    explicit PendingNIP46(NostrAuth& a) : auth_(a) {
        std::lock_guard lock(auth_.nip46_mu_);
        if (auth_.nip46_pending_ >= auth_.nip46_limit_) return;
        ++auth_.nip46_pending_;
        admitted_ = true;
    }
    ~PendingNIP46() {
        // A refused login was never counted, so subtracting it would push nip46_pending_ below the
        // real number.
        if (!admitted_) return;
        std::lock_guard lock(auth_.nip46_mu_);
        --auth_.nip46_pending_;
    }
    // A copy would give the same place back twice.
    PendingNIP46(const PendingNIP46&) = delete;
    PendingNIP46& operator=(const PendingNIP46&) = delete;
    bool admitted() const { return admitted_; }

private:
    NostrAuth& auth_;
    bool admitted_ = false;
};

void NostrAuth::set_max_pending_ni_p46(std::size_t limit) {
    // A lower limit leaves logins in progress alone: with four pending and a limit of two, new
    // ones are refused until fewer than two remain.
    std::lock_guard lock(nip46_mu_);
    nip46_limit_ = limit;
}

util::Result<std::string> NostrAuth::ValidateNIP46(std::string_view bunker_url) {
    if (!bunker_url.starts_with("bunker://") && !bunker_url.starts_with("nostrconnect://"))
        return util::Error("invalid bunker URL format, expected bunker:// or nostrconnect://");
    auto u = boost::urls::parse_uri(bunker_url);
    if (!u) return util::wrap("failed to parse bunker URL", util::Error(u.error().message()));
    std::string remote = u->host();
    if (remote.empty()) return util::Error("missing pubkey in bunker URL");
    if (remote.size() != 64)
        return util::Error("invalid pubkey length: expected 64 chars, got " + std::to_string(remote.size()));
    for (char c : remote)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return util::Error("invalid pubkey format: must be hex");
    std::vector<std::string> relays;
    std::string secret;
    bool have_secret = false;
    std::size_t named = 0;
    for (auto param : u->params()) {
        if (param.key == "relay") {
            ++named;
            std::string r(param.value);
            // Repeats and relays past kMaxNIP46Relays are dropped. For relays a, a, b under a cap
            // of two or more, named ends at 3 and relays holds 2.
            if (relays.size() < kMaxNIP46Relays && std::find(relays.begin(), relays.end(), r) == relays.end())
                relays.push_back(std::move(r));
        } else if (param.key == "secret" && !have_secret) {
            secret = std::string(param.value);
            have_secret = true;
        }
    }
    if (relays.empty()) return util::Error("no relays specified in bunker URL");
    if (named > relays.size()) logx::logf("Bunker URL names {} relays; using {} of them", named, relays.size());
    // Event pubkeys are lower case; an upper-case key in the URL names the same signer.
    for (char& c : remote) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Taken after the URL checks, so a malformed URL never holds a place, and given back when this
    // function returns, whatever the outcome.
    PendingNIP46 pending(*this);
    if (!pending.admitted()) return util::Error(util::Errc::busy, std::string(kTooManyPendingNIP46));
    return establishNIP46Connection(remote, relays, secret);
}

util::Result<std::string> NostrAuth::check_ni_p46_login(const std::string& signed_event, const std::string& challenge,
                                                        const std::string& user_pubkey) {
    auto signed_ev = nostr::parse_event(signed_event);
    if (!signed_ev) return util::wrap("invalid signed event", signed_ev.error());
    if (auto st = check_event(*signed_ev); !st) return st.error();
    // Compared with the challenge of this very exchange: one issued to another login may still be
    // live in the store but is refused here.
    if (nostr::first_tag_value(signed_ev->tags, "challenge") != challenge) return util::Error("challenge mismatch");
    // The challenge is spent before the pubkey comparison, so a login that fails there has to
    // start over with a new one.
    auto taken = take_challenge(challenge);
    if (!taken) return taken.error();
    if (!*taken) return util::Error("challenge mismatch");
    // The get_public_key answer only states a key; the signature proves one, so the two must agree
    // character for character.
    if (signed_ev->pubkey != user_pubkey)
        return util::Error("signed event pubkey " + signed_ev->pubkey + " differs from the user public key " +
                           user_pubkey);
    return user_pubkey;
}

util::Result<std::string> NostrAuth::establishNIP46Connection(const std::string& remote_pubkey,
                                                              const std::vector<std::string>& relays,
                                                              const std::string& secret) {
    const nostr::Deadline deadline = Steady::now() + nip46_timeout_;
    // A new key for each login: the signer's answers are addressed to it through the p tag, and it
    // takes part in the encryption both ways.
    const std::string client_secret = crypto::to_hex(crypto::generate_secret_key());
    std::string client_secret_raw;
    crypto::from_hex(client_secret, client_secret_raw);
    const std::string client_pubkey = crypto::to_hex(*crypto::xonly_public_key(client_secret_raw));
    std::string relay_list = "[";
    for (std::size_t i = 0; i < relays.size(); ++i) relay_list += (i ? " " : "") + relays[i];
    relay_list += "]";
    logx::logf("Starting NIP-46 connection to {} via relays {}", remote_pubkey, relay_list);

    nostr::RelayPool pool(deadline, {.allow_private = allow_private_relays_.load()});
    // since reaches back 60 seconds so that answers from a signer whose clock is up to a minute
    // slow still match.
    nostr::Filter filter{.kinds = {24133}, .p_tags = {client_pubkey}, .since = unix_seconds(now_()) - 60};
    // Subscribed before the first request goes out, so that a quick answer is not missed.
    auto queue = pool.subscribe_many(relays, {filter});
    if (!queue) return util::wrap("no relay reachable", queue.error());
    // Lets the connections open and the subscriptions reach the relays before the signer is asked.
    if (auto settle = std::min<Steady::duration>(nip46_settle_, deadline - Steady::now()); settle > settle.zero())
        std::this_thread::sleep_for(settle);

    auto connect = make_request("connect", secret.empty() ? std::vector<std::string>{remote_pubkey}
                                                          : std::vector<std::string>{remote_pubkey, secret});
    if (auto st = sendNIP46Request(pool, relays, client_secret, remote_pubkey, connect); !st)
        return util::wrap("failed to send connect request", st.error());
    logx::logf("Sent NIP-46 connect request: {}", loggable(connect));
    logx::logf("Client pubkey: {}", client_pubkey);
    logx::logf("Remote pubkey: {}", remote_pubkey);
    logx::logf("Waiting for response...");

    // An id stays empty until its request is built, so answers to later steps cannot match early.
    // These live outside the loop because each answer arrives in its own pass.
    std::string get_pubkey_id, sign_id, user_pubkey, challenge;
    for (;;) {
        // The signer's answers come after the relays' stored events end, so the wait must go on
        // past that mark.
        auto rec = (*queue)->next(deadline, /*stop_at_eose=*/false);
        if (rec.status == nostr::SubscriptionQueue::Status::closed)
            return util::wrap("no relay reachable", util::Error((*queue)->close_reason()));
        if (rec.status != nostr::SubscriptionQueue::Status::event)
            return util::Error("timeout waiting for remote signer response");
        // Other keys can address events to the client pubkey too. The comparison relies on
        // ValidateNIP46 having lower-cased the key.
        if (rec.event.pubkey != remote_pubkey) continue;
        auto resp = decryptNIP46Response(client_secret, remote_pubkey, rec.event);
        if (!resp) {
            // An unreadable message is skipped, so one stray event does not end the login.
            logx::logf("Failed to decrypt NIP-46 response: {}", resp.error().message());
            continue;
        }
        logx::logf("Received NIP-46 response: {}",
                   resp->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        bool has_id = false, has_result = false, has_error = false;
        const std::string id = string_member(*resp, "id", has_id);
        const std::string result = string_member(*resp, "result", has_result);
        const std::string error = string_member(*resp, "error", has_error);
        if (!has_id) continue;

        // Answers are matched by request id, not by arrival order. For connect, an ack counts even
        // when an error string comes with it.
        if (id == connect["id"].get<std::string>()) {
            if (has_result && result == "ack") {
                logx::logf("NIP-46 connect acknowledged");
                auto req = make_request("get_public_key", {});
                get_pubkey_id = req["id"].get<std::string>();
                if (auto st = sendNIP46Request(pool, relays, client_secret, remote_pubkey, req); !st)
                    return util::wrap("failed to send get_public_key request", st.error());
                logx::logf("Sent get_public_key request, waiting for user approval...");
            } else if (has_error) {
                return util::Error("connect request failed: " + error);
            }
        } else if (!get_pubkey_id.empty() && id == get_pubkey_id) {
            if (has_error) return util::Error("get_public_key request failed: " + error);
            if (!has_result) continue;
            user_pubkey = result;
            logx::logf("Received user public key: {}", user_pubkey);
            auto c = GenerateChallenge();
            if (!c) return c.error();
            challenge = *c;
            // A failure to store is only logged there, so it can come to light no earlier than
            // when check_ni_p46_login takes the challenge.
            record_challenge(challenge);
            auto req = sign_login_request(user_pubkey, challenge, unix_seconds(now_()));
            sign_id = req["id"].get<std::string>();
            if (auto st = sendNIP46Request(pool, relays, client_secret, remote_pubkey, req); !st)
                return util::wrap("failed to send sign_event request", st.error());
        } else if (!sign_id.empty() && id == sign_id) {
            if (has_error) return util::Error("sign_event request failed: " + error);
            if (!has_result) continue;
            return check_ni_p46_login(result, challenge, user_pubkey);
        }
    }
}

util::Status NostrAuth::sendNIP46Request(nostr::RelayPool& pool, const std::vector<std::string>& relays,
                                         const std::string& client_secret, const std::string& remote_pubkey,
                                         const nlohmann::json& request) {
    std::string text;
    try {
        // dump throws on invalid UTF-8, which a percent-decoded secret from the URL can contain.
        text = request.dump();
    } catch (const nlohmann::json::exception& e) {
        return util::wrap("failed to marshal request", util::Error(e.what()));
    }
    logx::logf("Sending NIP-46 request JSON: {}", loggable(request));
    // NIP-44 derives the same key from either side's secret and the other's public key, so
    // decryptNIP46Response gets it from the same two arguments.
    auto conv = nostr::nip44::conversation_key_hex(client_secret, remote_pubkey);
    if (!conv) return util::wrap("failed to generate conversation key", conv.error());
    auto content = nostr::nip44::encrypt(text, *conv);
    if (!content) return util::wrap("failed to encrypt request", content.error());
    logx::logf("Encrypted content length: {}", content->size());

    nostr::Event ev;
    ev.kind = 24133;
    ev.created_at = unix_seconds(now_());
    // relays must not be empty here; ValidateNIP46 refuses a URL without one. The p tag names the
    // signer the event is for.
    ev.tags = {{"p", remote_pubkey}, {"relay", relays.front()}};
    ev.content = *content;
    std::string raw;
    crypto::from_hex(client_secret, raw);
    auto client_pubkey = crypto::xonly_public_key(raw);
    logx::logf("Created NIP-46 event: kind={}, from={}, to={}, content_len={}", ev.kind,
               client_pubkey ? crypto::to_hex(*client_pubkey) : "", remote_pubkey, ev.content.size());
    if (auto st = nostr::sign(ev, client_secret); !st) return util::wrap("failed to sign event", st.error());

    // The answer comes through the subscription whatever the relays say to the request, so
    // their OKs are not waited for; a refusal is logged by the relay client.
    if (auto st = pool.send_all(relays, ev); !st)
        logx::logf("NIP-46 request {} reached no relay: {}", ev.id, st.error().message());
    else
        logx::logf("Sent NIP-46 request to the relays (event ID: {})", ev.id);
    // Success even when no relay took the event: the caller then waits until its deadline passes
    // or the subscription closes.
    return util::ok();
}

util::Result<nlohmann::json> NostrAuth::decryptNIP46Response(const std::string& client_secret,
                                                             const std::string& remote_pubkey, const nostr::Event& ev) {
    auto conv = nostr::nip44::conversation_key_hex(client_secret, remote_pubkey);
    if (!conv) return util::wrap("failed to generate conversation key", conv.error());
    auto plain = nostr::nip44::decrypt(ev.content, *conv);
    if (!plain) return util::wrap("failed to decrypt content", plain.error());
    auto j = nlohmann::json::parse(*plain, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return util::wrap("failed to parse response JSON", util::Error("invalid JSON object"));
    return j;
}

}  // namespace auth
