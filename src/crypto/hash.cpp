/*
 * Wraps OpenSSL's digest, HMAC and random functions behind std::string values, and converts
 * between bytes and hex. The one-shot digests run a temporary Hasher through update and final_raw,
 * and their hex forms pass the result to to_hex. A Hasher owns one OpenSSL context, started on
 * construction and restarted after each digest, so it can hash several messages in turn.
 */
#include "crypto/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace crypto {
namespace {
const EVP_MD* md_of(Hasher::Kind k) { return k == Hasher::Kind::sha256 ? EVP_sha256() : EVP_sha1(); }
EVP_MD_CTX* ctx_of(void* p) { return static_cast<EVP_MD_CTX*>(p); }
}  // namespace

Hasher::Hasher(Kind kind) : ctx_(EVP_MD_CTX_new()), kind_(kind) {
    EVP_DigestInit_ex(ctx_of(ctx_), md_of(kind_), nullptr);
}
Hasher::~Hasher() {
    // A moved-from hasher holds a null context and has nothing to free.
    if (ctx_) EVP_MD_CTX_free(ctx_of(ctx_));
}
Hasher::Hasher(Hasher&& o) noexcept : ctx_(o.ctx_), kind_(o.kind_) { o.ctx_ = nullptr; }
Hasher& Hasher::operator=(Hasher&& o) noexcept {
    std::swap(ctx_, o.ctx_);
    kind_ = o.kind_;
    return *this;
}

void Hasher::update(std::string_view data) { update(data.data(), data.size()); }
void Hasher::update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_of(ctx_), data, n); }

std::string Hasher::final_raw() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_of(ctx_), md, &len);
    // OpenSSL allows no further updates after finalizing, so the context is started again here,
    // ready for the next message.
    EVP_DigestInit_ex(ctx_of(ctx_), md_of(kind_), nullptr);
    // The buffer fits the largest digest; len cuts it to 32 bytes for SHA-256 or 20 for SHA-1.
    return std::string(reinterpret_cast<char*>(md), len);
}
std::string Hasher::final_hex() { return to_hex(final_raw()); }

std::string sha256(std::string_view data) {
    Hasher h(Hasher::Kind::sha256);
    h.update(data);
    return h.final_raw();
}
std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }
std::string sha1(std::string_view data) {
    Hasher h(Hasher::Kind::sha1);
    h.update(data);
    return h.final_raw();
}
std::string sha1_hex(std::string_view data) { return to_hex(sha1(data)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), md, &len);
    return std::string(reinterpret_cast<char*>(md), len);
}

std::string to_hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and index before the digit
        // table. The cast prevents that: 0xAB gives 10 and 11, hence "ab".
        auto b = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = digits[b >> 4];
        out[2 * i + 1] = digits[b & 15];
    }
    return out;
}

bool from_hex(std::string_view hex, std::string& out) {
    if (hex.size() % 2 != 0) return false;
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string r(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < r.size(); ++i) {
        int hi = val(hex[2 * i]), lo = val(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // The first digit is the high half: "4a" gives 4 << 4 | 10 = 74.
        r[i] = static_cast<char>(hi << 4 | lo);
    }
    // The output is assigned only once all digits have been decoded, so a false return leaves it
    // unchanged.
    out = std::move(r);
    return true;
}

// Stricter than from_hex: upper-case digits are refused and the length, counted in characters,
// must match exactly.
bool is_lower_hex(std::string_view s, std::size_t length) {
    if (s.size() != length) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("random source failed");
    return out;
}

}  // namespace crypto
