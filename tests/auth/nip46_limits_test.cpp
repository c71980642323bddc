// What an unauthenticated NIP-46 login may make the server do: reach only public relay
// addresses (unless the operator allows private ones), use a few relays of its bunker URL, and
// wait in a bounded number of logins at once.
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "../nostr/dead_relay.h"
#include "auth_support.h"
#include "crypto/hash.h"
#include "crypto/secp256k1.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Logins here end in an error even when they are admitted, because no signer answers. The tests
// therefore look at which error comes back, how soon, and how many connections dead_ has counted.
class NIP46Limits : public authtest::AuthFixture {
protected:
    void SetUp() override {
        // Has to come first: auth_ is null until the base fixture has set it up, and it is used
        // below.
        AuthFixture::SetUp();
        ASSERT_TRUE(dead_.ok());
        // An admitted login gives up after 1500 ms, which keeps the tests short and gives the
        // refusals a deadline to beat.
        auth_->set_ni_p46_timing(1500ms, 0ms);
    }
    // A bunker URL for a signer that never answers.
    std::string bunker(const std::vector<std::string>& relays) const {
        std::string url = "bunker://" + signer_;
        for (std::size_t i = 0; i < relays.size(); ++i) url += (i ? "&relay=" : "?relay=") + relays[i];
        return url;
    }

    testrelay::DeadRelay dead_;
    // A real public key, so the URL passes the key checks and the login gets as far as its relays.
    std::string signer_ = crypto::to_hex(*crypto::xonly_public_key(crypto::generate_secret_key()));
};

TEST_F(NIP46Limits, PrivateRelaysAreRefusedUnlessAllowed) {
    const std::string port = std::to_string(dead_.port());
    struct Case {
        std::vector<std::string> relays;
        std::string error;
    } cases[] = {
        {{dead_.url()}, "no relay reachable: relay address not allowed: 127.0.0.1"},
        {{"ws://localhost:" + port}, "no relay reachable: relay address not allowed: localhost"},
        {{"ws://10.1.2.3:" + port, "ws://%5B::1%5D:" + port}, "no relay reachable: relay address not allowed: ::1"},
    };
    // The third case lists two private addresses, and the error names the last one tried. Its %5B
    // and %5D are the escaped brackets of an IPv6 host.
    for (const auto& c : cases) {
        auto start = Clock::now();
        auto pk = auth_->ValidateNIP46(bunker(c.relays));
        ASSERT_FALSE(pk) << c.relays[0];
        EXPECT_EQ(pk.error().message(), c.error);
        EXPECT_LT(Clock::now() - start, 1s) << "refused before the login's deadline";
    }
    // The refusal comes before connecting, not after: the relay has seen no connection at all.
    EXPECT_EQ(dead_.accepted(), 0u);

    auth_->set_allow_private_relays(true);
    auto pk = auth_->ValidateNIP46(bunker({dead_.url()}));
    EXPECT_FALSE(pk);
    EXPECT_EQ(dead_.accepted(), 1u) << "with private relays allowed the login reaches the relay";
}

TEST_F(NIP46Limits, UsesTheFirstFewDistinctRelays) {
    auth_->set_allow_private_relays(true);
    std::vector<std::string> relays = {dead_.url("/0"), dead_.url("/0")};
    // Eleven entries for ten different URLs, with /0 given twice. The paths differ so that one
    // listening port can stand in for many relays.
    for (int i = 1; i < 10; ++i) relays.push_back(dead_.url("/" + std::to_string(i)));
    auto pk = auth_->ValidateNIP46(bunker(relays));
    EXPECT_FALSE(pk);
    EXPECT_EQ(dead_.accepted(), auth::NostrAuth::kMaxNIP46Relays);
}

TEST_F(NIP46Limits, PendingLoginsAreBounded) {
    auth_->set_allow_private_relays(true);
    auth_->set_max_pending_ni_p46(2);
    auth_->set_ni_p46_timing(3s, 0ms);
    // Futures from std::async block in their destructor, so even an early ASSERT return waits for
    // the logins before the fixture they use is torn down.
    std::vector<std::future<util::Result<std::string>>> waiting;
    for (int i = 0; i < 2; ++i)
        waiting.push_back(std::async(std::launch::async, [&] { return auth_->ValidateNIP46(bunker({dead_.url()})); }));
    // Both slots must be taken before the third login starts, or that one could be admitted
    // instead.
    ASSERT_EQ(dead_.accepted(2, 2s), 2u) << "both logins are waiting on the relay";

    auto start = Clock::now();
    auto refused = auth_->ValidateNIP46(bunker({dead_.url()}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), auth::kTooManyPendingNIP46);
    // Far below the 3 s deadline, which shows that the extra login is turned away and not queued.
    EXPECT_LT(Clock::now() - start, 200ms);
    // Malformed URLs are still answered with their own errors.
    auto bad = auth_->ValidateNIP46("bunker://" + signer_);
    // URL checks come before the count of pending logins, so a full server does not hide a mistake
    // in the URL.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "no relays specified in bunker URL");

    // get() waits until each login has ended, which frees its slot for the next one.
    for (auto& w : waiting) {
        auto r = w.get();
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message(), auth::kTooManyPendingNIP46);
    }
    auth_->set_ni_p46_timing(300ms, 0ms);
    auto admitted = auth_->ValidateNIP46(bunker({dead_.url()}));
    ASSERT_FALSE(admitted);
    EXPECT_NE(admitted.error().message(), auth::kTooManyPendingNIP46);
    // Two waiting logins and this one make three; the refused login never opened a connection.
    EXPECT_EQ(dead_.accepted(3, 1s), 3u);
}

}  // namespace
