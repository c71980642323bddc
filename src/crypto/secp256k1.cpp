/*
 * Puts key generation, x-only public keys, Schnorr signatures and ECDH from libsecp256k1 behind
 * functions that take and return raw byte strings. All of them share one lazily created context.
 * Lengths are checked before the library is called, because it reads fixed sizes through bare
 * pointers and can't see how long a view is.
 */
#include "crypto/secp256k1.h"

#include <cstring>

#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "crypto/hash.h"

namespace crypto {
namespace {

const secp256k1_context* context() {
    // A function-local static is initialized once even when several threads arrive together. The
    // context is not destroyed, so it stays usable until the process ends.
    static const secp256k1_context* ctx = []() -> const secp256k1_context* {
        secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        std::string seed = random_bytes(32);
        // Randomization only blinds side channels; a failure leaves a working context.
        int randomized = secp256k1_context_randomize(c, reinterpret_cast<const unsigned char*>(seed.data()));
        (void)randomized;
        return c;
    }();
    return ctx;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Hash callback for ECDH that returns the shared point's bare x coordinate, where the library's
// default would return a SHA-256 digest. Returning 1 signals success.
int copy_x(unsigned char* out, const unsigned char* x32, const unsigned char*, void*) {
    std::memcpy(out, x32, 32);
    return 1;
}

}  // namespace

bool valid_secret_key(std::string_view secret) {
    return secret.size() == 32 && secp256k1_ec_seckey_verify(context(), bytes(secret)) == 1;
}

std::string generate_secret_key() {
    // Zero and values at or above the group order are not valid keys. Such draws are extremely
    // rare, so the loop nearly always ends on its first pass.
    for (;;) {
        std::string key = random_bytes(32);
        if (valid_secret_key(key)) return key;
    }
}

util::Result<std::string> xonly_public_key(std::string_view secret) {
    if (secret.size() != 32) return util::Error("secret key must be 32 bytes");
    secp256k1_keypair kp;
    if (secp256k1_keypair_create(context(), &kp, bytes(secret)) != 1) return util::Error("invalid secret key");
    secp256k1_xonly_pubkey pub;
    if (secp256k1_keypair_xonly_pub(context(), &pub, nullptr, &kp) != 1) return util::Error("invalid secret key");
    std::string out(32, '\0');
    if (secp256k1_xonly_pubkey_serialize(context(), reinterpret_cast<unsigned char*>(out.data()), &pub) != 1)
        return util::Error("invalid public key");
    return out;
}

util::Result<std::string> schnorr_sign(std::string_view secret, std::string_view msg32) {
    if (secret.size() != 32) return util::Error("secret key must be 32 bytes");
    if (msg32.size() != 32) return util::Error("message must be 32 bytes");
    secp256k1_keypair kp;
    if (secp256k1_keypair_create(context(), &kp, bytes(secret)) != 1) return util::Error("invalid secret key");
    // Fresh auxiliary randomness goes into the nonce, so signing the same message twice gives
    // different signatures, both valid.
    std::string aux = random_bytes(32);
    std::string sig(64, '\0');
    if (secp256k1_schnorrsig_sign32(context(), reinterpret_cast<unsigned char*>(sig.data()), bytes(msg32), &kp,
                                    bytes(aux)) != 1)
        return util::Error("signing failed");
    return sig;
}

bool valid_xonly_public_key(std::string_view xonly_pub) {
    secp256k1_xonly_pubkey pub;
    // The right length is not enough: parsing also fails when no curve point has this x
    // coordinate.
    return xonly_pub.size() == 32 && secp256k1_xonly_pubkey_parse(context(), &pub, bytes(xonly_pub)) == 1;
}

// Malformed input and a signature that doesn't match both return false, so callers can't tell them
// apart.
bool schnorr_verify(std::string_view xonly_pub, std::string_view msg32, std::string_view sig) {
    if (xonly_pub.size() != 32 || msg32.size() != 32 || sig.size() != 64) return false;
    secp256k1_xonly_pubkey pub;
    if (secp256k1_xonly_pubkey_parse(context(), &pub, bytes(xonly_pub)) != 1) return false;
    return secp256k1_schnorrsig_verify(context(), bytes(sig), bytes(msg32), 32, &pub) == 1;
}

util::Result<std::string> ecdh_xonly(std::string_view secret, std::string_view xonly_pub) {
    if (!valid_secret_key(secret)) return util::Error("invalid secret key");
    if (xonly_pub.size() != 32) return util::Error("invalid public key");
    unsigned char compressed[33];
    // An x-only key stands for the point with even y, which compressed form marks with 0x02. The
    // shared x coordinate would be the same for odd y, since negating a point changes only its y.
    compressed[0] = 0x02;
    std::memcpy(compressed + 1, xonly_pub.data(), 32);
    secp256k1_pubkey pub;
    if (secp256k1_ec_pubkey_parse(context(), &pub, compressed, sizeof compressed) != 1)
        return util::Error("invalid public key");
    std::string out(32, '\0');
    if (secp256k1_ecdh(context(), reinterpret_cast<unsigned char*>(out.data()), &pub, bytes(secret), copy_x, nullptr) !=
        1)
        return util::Error("ecdh failed");
    return out;
}

}  // namespace crypto
