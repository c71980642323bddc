/*
 * Runs the receiving side of the handshake as a state machine over buffered bytes. feed appends to
 * in_, and run consumes from its front until a state lacks data, the torrent must be named, or the
 * handshake ends. The key exchange yields secret_, from which come the markers and, with the info
 * hash given to resume, the two RC4 streams. Replies gather in out_ and the peer's plaintext in
 * payload_ until the caller takes them. A failure is final.
 */
#include "peer/peer_crypto.h"

#include <openssl/bn.h>

#include <memory>

#include "crypto/hash.h"

namespace peer {
namespace {

constexpr const char* kPrime =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A"
    "431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563";
constexpr std::size_t kSyncSize = 20;
constexpr std::size_t kVcSize = 8;
// Everything the initiator may send before it waits for our answer, with room to spare.
constexpr std::size_t kMaxBuffered =
    kMseKeySize + kMsePadMax + 2 * kSyncSize + 14 + kMsePadMax + 2 + kMseInitialPayloadMax + 4096;

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn(std::string_view bytes) {
    return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

Bn prime() {
    BIGNUM* p = nullptr;
    BN_hex2bn(&p, kPrime);
    return Bn(p);
}

// base^exponent mod P as 96 big-endian bytes; empty when OpenSSL fails.
std::string mod_exp(const BIGNUM* base, std::string_view exponent) {
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
    Bn p = prime(), e = bn(exponent), r(BN_new());
    if (!ctx || !p || !e || !r || BN_mod_exp(r.get(), base, e.get(), p.get(), ctx.get()) != 1) return {};
    std::string out(kMseKeySize, '\0');
    // Padded to the full 96 bytes: the secret is hashed as a byte string, so dropping a leading
    // zero byte would change each marker and key made from it.
    if (BN_bn2binpad(r.get(), reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) < 0)
        return {};
    return out;
}

uint32_t get16(std::string_view s, std::size_t at) {
    // Big-endian: bytes 01 02 give 258. The cast to uint8_t comes first since char may be signed,
    // and the caller must have checked that at + 1 is in range.
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 8 | static_cast<uint8_t>(s[at + 1]);
}

}  // namespace

std::string mse_public_key(std::string_view private_key) {
    Bn g(BN_new());
    if (!g || BN_set_word(g.get(), 2) != 1) return {};
    return mod_exp(g.get(), private_key);
}

std::optional<std::string> mse_secret(std::string_view private_key, std::string_view their_public) {
    if (their_public.size() != kMseKeySize) return std::nullopt;
    Bn y = bn(their_public), p = prime(), limit(BN_new());
    if (!y || !p || !limit || !BN_copy(limit.get(), p.get()) || BN_sub_word(limit.get(), 1) != 1) return std::nullopt;
    // limit is P-1 and both comparisons refuse their bound, so 1 and P-1 are turned away while 2
    // and P-2 pass.
    if (BN_cmp(y.get(), BN_value_one()) <= 0 || BN_cmp(y.get(), limit.get()) >= 0) return std::nullopt;
    auto s = mod_exp(y.get(), private_key);
    if (s.empty()) return std::nullopt;
    return s;
}

Rc4::Rc4(std::string_view key) {
    for (std::size_t i = 0; i < 256; ++i) s_[i] = static_cast<uint8_t>(i);
    uint8_t j = 0;
    for (std::size_t i = 0; i < 256; ++i) {
        // The key repeats over the 256 rounds, a 20-byte key starting again at i = 20. It must not
        // be empty, as i % 0 is undefined.
        j = static_cast<uint8_t>(j + s_[i] + static_cast<uint8_t>(key[i % key.size()]));
        std::swap(s_[i], s_[j]);
    }
    char discard[1024] = {};
    apply(discard, sizeof discard);
}

// XOR with the keystream both encrypts and decrypts. i_ and j_ carry over between calls, so each
// byte of a stream must pass through once and in order.
void Rc4::apply(char* data, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
        i_ = static_cast<uint8_t>(i_ + 1);
        j_ = static_cast<uint8_t>(j_ + s_[i_]);
        std::swap(s_[i_], s_[j_]);
        data[k] = static_cast<char>(static_cast<uint8_t>(data[k]) ^ s_[static_cast<uint8_t>(s_[i_] + s_[j_])]);
    }
}

std::string mse_hash(std::string_view a, std::string_view b, std::string_view c) {
    crypto::Hasher h(crypto::Hasher::Kind::sha1);
    h.update(a);
    h.update(b);
    h.update(c);
    return h.final_raw();
}

MseResponder::MseResponder(std::string private_key, std::string pad)
    : private_key_(std::move(private_key)), pad_(std::move(pad)) {
    if (pad_.size() > kMsePadMax) pad_.resize(kMsePadMax);
}

MseResponder::Step MseResponder::fail(std::string why) {
    state_ = State::failed;
    error_ = "peer: encrypted handshake: " + std::move(why);
    return Step::fail;
}

MseResponder::Step MseResponder::feed(std::string_view bytes) {
    if (state_ == State::failed) return Step::fail;
    if (state_ == State::done) {
        payload_ += bytes;
        return Step::done;
    }
    in_ += bytes;
    // Bounds what a peer can make us hold during the handshake; bytes already consumed have left
    // in_ and do not count.
    if (in_.size() > kMaxBuffered) return fail("too many bytes before the answer");
    return run();
}

MseResponder::Step MseResponder::resume(std::string_view info_hash) {
    if (state_ != State::wait_torrent) return fail("no torrent was asked for");
    if (info_hash.size() != 20) return fail("unknown torrent");
    skey_ = std::string(info_hash);
    decrypt_.emplace(mse_hash("keyA", secret_, skey_));
    encrypt_.emplace(mse_hash("keyB", secret_, skey_));
    // Bytes that came in while the torrent was looked up are still in in_, so run goes on at once
    // instead of waiting for another feed.
    state_ = State::vc;
    return run();
}

MseResponder::Step MseResponder::run() {
    for (;;) {
        switch (state_) {
            case State::key: {
                if (in_.size() < kMseKeySize) return Step::more;
                auto s = mse_secret(private_key_, std::string_view(in_).substr(0, kMseKeySize));
                if (!s) return fail("bad public key");
                in_.erase(0, kMseKeySize);
                secret_ = std::move(*s);
                req1_ = mse_hash("req1", secret_);
                auto ours = mse_public_key(private_key_);
                if (ours.empty()) return fail("no key");
                out_ += ours;
                out_ += pad_;
                state_ = State::sync;
                break;
            }
            case State::sync: {
                const auto at = in_.find(req1_);
                // The marker may start anywhere from 0 to 512. Once 532 bytes are here without it,
                // even the last allowed place, 512 to 531, has been searched; with fewer, it may
                // still be arriving.
                if (at == std::string::npos || at > kMsePadMax) {
                    if (in_.size() >= kMsePadMax + kSyncSize) return fail("no sync marker");
                    return Step::more;
                }
                in_.erase(0, at + kSyncSize);
                state_ = State::skey;
                break;
            }
            case State::skey: {
                if (in_.size() < kSyncSize) return Step::more;
                const std::string req3 = mse_hash("req3", secret_);
                req2_.assign(in_, 0, kSyncSize);
                // The peer sends the req2 hash of the torrent XORed with the req3 hash of the
                // secret; a second XOR with req3 uncovers the value the caller looks up.
                for (std::size_t i = 0; i < kSyncSize; ++i) req2_[i] = static_cast<char>(req2_[i] ^ req3[i]);
                in_.erase(0, kSyncSize);
                state_ = State::wait_torrent;
                return Step::need_torrent;
            }
            case State::wait_torrent:
                return Step::need_torrent;
            case State::vc: {
                // Waits for all 14 bytes: 8 zero bytes, 4 of offered methods and 2 of padding
                // length. Decrypting a part now and starting over later would run the keystream
                // ahead of the data.
                if (in_.size() < kVcSize + 6) return Step::more;
                decrypt_->apply(in_.data(), kVcSize + 6);
                if (in_.compare(0, kVcSize, std::string(kVcSize, '\0')) != 0) return fail("bad verification constant");
                const uint32_t provide = get16(in_, 8) << 16 | get16(in_, 10);
                if ((provide & 0x01) == 0) return fail("the peer offers no plaintext stream");
                pad_c_ = get16(in_, 12);
                if (pad_c_ > kMsePadMax) return fail("padding too long");
                in_.erase(0, kVcSize + 6);
                state_ = State::pad_c;
                break;
            }
            case State::pad_c: {
                // The 2 extra bytes are the payload length that follows the padding: with pad_c_ =
                // 3, 5 bytes are needed and the length is read at 3. The padding is decrypted too,
                // to keep the keystream in step.
                if (in_.size() < pad_c_ + 2) return Step::more;
                decrypt_->apply(in_.data(), pad_c_ + 2);
                payload_len_ = get16(in_, pad_c_);
                if (payload_len_ > kMseInitialPayloadMax) return fail("initial payload too long");
                in_.erase(0, pad_c_ + 2);
                // Answered before the initial payload arrives: libtorrent sends that payload
                // as a second small segment, which its Nagle holds until this side's data (or
                // a delayed acknowledgement, 40 ms later) comes back.
                std::string answer(kVcSize, '\0');
                // The explicit length 6 is needed because the literal starts with a zero byte and
                // would otherwise give an empty string.
                answer += std::string("\0\0\0\x01\0\0", 6);  // plaintext selected, no padding
                encrypt_->apply(answer.data(), answer.size());
                out_ += answer;
                state_ = State::payload;
                break;
            }
            case State::payload: {
                if (in_.size() < payload_len_) return Step::more;
                // The initial payload is encrypted; the plaintext stream follows it.
                decrypt_->apply(in_.data(), payload_len_);
                // With payload_len_ 68 and 100 bytes in in_, the first 68 have just been decrypted
                // and the other 32 arrived as plaintext; all 100 move on together.
                payload_ += in_;
                in_.clear();
                state_ = State::done;
                return Step::done;
            }
            case State::done:
                return Step::done;
            case State::failed:
                return Step::fail;
        }
    }
}

std::string MseResponder::take_output() {
    std::string out;
    out.swap(out_);
    return out;
}

std::string MseResponder::take_payload() {
    std::string out;
    out.swap(payload_);
    return out;
}

}  // namespace peer
