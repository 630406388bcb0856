#pragma once

// Secrets: salted slow password hashes, random tokens, constant-time comparison.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace refserver {

// PBKDF2-HMAC-SHA-256 work factor for new password hashes. Each stored hash keeps
// its own count, so raising this later does not lock anyone out.
inline constexpr std::uint32_t default_pbkdf2_iterations = 200'000;
inline constexpr std::size_t salt_bytes = 16;
inline constexpr std::size_t password_hash_bytes = 32;

struct PasswordHash {
    std::vector<unsigned char> salt;
    std::vector<unsigned char> hash;
    std::uint32_t iterations = 0;
};

// A fresh random salt and the derived key.
PasswordHash hash_password(std::string_view password, std::uint32_t iterations);
bool verify_password(std::string_view password, const PasswordHash& stored);

// `count` bytes from the system's cryptographic generator, as lower-case hex.
std::string random_hex(std::size_t count);

bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace refserver
