// NIP-46 logins against a remote signer written with nostr-tools, over the local relay.
#include <sstream>

#include <gtest/gtest.h>

#include "auth_support.h"
#include "node_support.h"

namespace {

using namespace std::chrono_literals;

// Each test gets its own relay process, and a signer process where it asks for one, so an exchange
// passes through real peers and not through fakes.
class NIP46 : public authtest::AuthFixture {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and the test body is not run, so nothing below needs to
        // allow for missing peers.
        if (!testnode::available()) GTEST_SKIP() << "node or tests/e2e/node_modules missing";
        AuthFixture::SetUp();
        relay_ = std::make_unique<testnode::LocalRelay>();
        ASSERT_TRUE(relay_->ok());
        auth_->set_ni_p46_timing(8s, 0ms);
        auth_->set_allow_private_relays(true);  // the local relay is on loopback
    }
    // Starts a signer; returns its key and the user key it will report.
    std::pair<std::string, std::string> start_bunker(const std::string& mode) {
        // Assigning a new signer releases the one from an earlier call, so a test can go through
        // several modes over the same relay.
        bunker_ = std::make_unique<testnode::Background>(
            std::vector<std::string>{testnode::script_path("bunker.mjs"), relay_->url(), mode});
        // The signer reports itself on its first output line as two words, its own key and then
        // the user's key.
        std::istringstream in(bunker_->first_line());
        std::string bunker_pk, user_pk;
        in >> bunker_pk >> user_pk;
        EXPECT_EQ(bunker_pk.size(), 64u) << bunker_->first_line();
        return {bunker_pk, user_pk};
    }
    // Declared before bunker_ and so destroyed after it: the relay outlasts the signer connected
    // to it.
    std::unique_ptr<testnode::LocalRelay> relay_;
    std::unique_ptr<testnode::Background> bunker_;
};

TEST_F(NIP46, FullExchangeProvesTheUserKey) {
    auto [bunker_pk, user_pk] = start_bunker("impostor");
    // The first relay is unreachable; the exchange goes on over the second.
    std::string url = "bunker://" + bunker_pk + "?relay=ws://127.0.0.1:1&relay=" + relay_->url();
    auto pk = auth_->ValidateNIP46(url);
    ASSERT_TRUE(pk) << pk.error().message();
    // The login yields the user key the signer printed, which is compared separately from the key
    // in the bunker URL.
    EXPECT_EQ(*pk, user_pk);
}

TEST_F(NIP46, SignerErrorsAndKeyMismatch) {
    struct Case {
        const char* mode;
        const char* error_prefix;
    } cases[] = {
        {"refuse", "connect request failed: no thanks"},
        {"wrongkey", "signed event pubkey "},
    };
    for (const auto& c : cases) {
        auto [bunker_pk, user_pk] = start_bunker(c.mode);
        auto pk = auth_->ValidateNIP46("bunker://" + bunker_pk + "?relay=" + relay_->url());
        ASSERT_FALSE(pk) << c.mode;
        // A refusal carries the signer's own text through to the caller, while a wrong key is
        // caught on the signed event that comes back.
        EXPECT_TRUE(pk.error().message().starts_with(c.error_prefix)) << pk.error().message();
    }
}

TEST_F(NIP46, SilentSignerTimesOut) {
    auth_->set_ni_p46_timing(1500ms, 0ms);
    auto start = std::chrono::steady_clock::now();
    // The key is well formed and the relay is reachable, but no signer was started for it, so only
    // the 1500 ms deadline can end the login. The 5 s bound below leaves room for a slow machine.
    auto pk = auth_->ValidateNIP46("bunker://" + std::string(64, 'a') + "?relay=" + relay_->url());
    ASSERT_FALSE(pk);
    EXPECT_EQ(pk.error().message(), "timeout waiting for remote signer response");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
