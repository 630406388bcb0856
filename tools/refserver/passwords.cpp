/*
 * Wraps OpenSSL for the server's secrets. hash_password draws a fresh salt and derives a
 * PBKDF2-HMAC-SHA-256 key. verify_password derives the key again with the stored salt and count,
 * then compares in constant time. random_hex turns random bytes into tokens. A failure of the
 * generator or of PBKDF2 throws instead of returning a result.
 */
#include "refserver/passwords.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "core/base/text.hpp"

namespace refserver {

namespace {

std::vector<unsigned char> random_bytes(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    // Without randomness no salt or token is safe to hand out; there is no
    // sensible way to carry on.
    if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)
        throw std::runtime_error("the system's random generator failed");
    return bytes;
}

std::vector<unsigned char> derive(std::string_view password, const std::vector<unsigned char>& salt,
                                  std::uint32_t iterations) {
    std::vector<unsigned char> key(password_hash_bytes);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(key.size()), key.data()) != 1)
        throw std::runtime_error("PBKDF2 failed");
    return key;
}

}  // namespace

PasswordHash hash_password(std::string_view password, std::uint32_t iterations) {
    PasswordHash result;
    result.salt = random_bytes(salt_bytes);
    result.iterations = iterations;
    result.hash = derive(password, result.salt, iterations);
    return result;
}

bool verify_password(std::string_view password, const PasswordHash& stored) {
    // A zero count or a hash of the wrong length is rejected before any key is derived, so the
    // comparison below always covers password_hash_bytes on both sides.
    if (stored.iterations == 0 || stored.hash.size() != password_hash_bytes)
        return false;
    auto key = derive(password, stored.salt, stored.iterations);
    return CRYPTO_memcmp(key.data(), stored.hash.data(), key.size()) == 0;
}

std::string random_hex(std::size_t count) {
    auto bytes = random_bytes(count);
    return core::hex_lower(bytes.data(), bytes.size());
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Lengths are compared openly; only the contents are compared in constant time.
    if (a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace refserver
