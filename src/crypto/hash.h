// SHA-256 and SHA-1 over OpenSSL (SHA-NI where the CPU has it), streaming and one-shot,
// plus lower-case hex and the system's random source.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace crypto {

class Hasher {
public:
    enum class Kind { sha256, sha1 };
    explicit Hasher(Kind kind);
    ~Hasher();
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void update(std::string_view data);
    void update(const void* data, std::size_t n);
    std::string final_raw();  // digest bytes; the hasher starts over afterwards
    std::string final_hex();

private:
    void* ctx_;  // EVP_MD_CTX
    Kind kind_;
};

std::string sha256(std::string_view data);  // raw 32 bytes
std::string sha256_hex(std::string_view data);
std::string sha1(std::string_view data);  // raw 20 bytes
std::string sha1_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);  // raw 32 bytes

std::string to_hex(std::string_view bytes);
// Decodes hex of either case; false on odd length or a non-hex character.
bool from_hex(std::string_view hex, std::string& out);
bool is_lower_hex(std::string_view s, std::size_t length);

// Bytes from the operating system's cryptographic random source.
std::string random_bytes(std::size_t n);

}  // namespace crypto
