// secp256k1 keys, BIP-340 Schnorr signatures and x-only ECDH over libsecp256k1. Keys and
// signatures are raw bytes: secret and x-only public keys 32, signatures 64. One randomized
// context is shared by all threads; every function here is safe to call concurrently.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace crypto {

// A fresh random secret key from the system's random source.
std::string generate_secret_key();
bool valid_secret_key(std::string_view secret);

// The BIP-340 x-only public key of a secret key.
util::Result<std::string> xonly_public_key(std::string_view secret);

// Schnorr signature over a 32-byte message, with fresh auxiliary randomness.
util::Result<std::string> schnorr_sign(std::string_view secret, std::string_view msg32);
// Verifies a signature; false for a malformed key or signature as well.
bool schnorr_verify(std::string_view xonly_pub, std::string_view msg32, std::string_view sig);
// True when the 32 bytes are the x coordinate of a point on the curve.
bool valid_xonly_public_key(std::string_view xonly_pub);

// The x coordinate of secret * P, where P is the even-y point with the given x.
util::Result<std::string> ecdh_xonly(std::string_view secret, std::string_view xonly_pub);

}  // namespace crypto
