/*
 * Computes SHA-256 digests as lowercase hex: with CNG on Windows and OpenSSL EVP elsewhere, both
 * behind one Sha256 class that keeps its system state in a Context held by unique_ptr. A Sha256
 * object is constructed, fed with update any number of times, then finish_hex is called once.
 * sha256_hex hashes a string in one step; sha256_file_hex streams a file through in 64 KiB reads
 * and fails with the system's reason when the file cannot be opened or read.
 */
#include "core/platform/sha256.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/base/text.hpp"
#include "core/platform/common.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <bcrypt.h>  // needs the types of windows.h
#include <io.h>
#else
#include <openssl/evp.h>
#include <unistd.h>
#endif

namespace core {

#ifdef _WIN32
// Windows' CNG, which also uses the CPU's SHA instructions where it has them.
// One algorithm provider for the process: opening it is costly, and CNG allows
// hashing on it from several threads at once.
namespace {
BCRYPT_ALG_HANDLE sha256_provider() {
    // Initialising a static local is thread-safe, so the provider is opened once; it is never
    // closed and lasts for the process.
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
            std::abort();  // SHA-256 is part of every supported Windows
        return handle;
    }();
    return provider;
}
}  // namespace

struct Sha256::Context {
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~Context() {
        if (hash)
            ::BCryptDestroyHash(hash);
    }
};

Sha256::Sha256() : m_ctx(std::make_unique<Context>()) {
    // Failure aborts, so every constructed object holds a hash handle.
    if (!BCRYPT_SUCCESS(::BCryptCreateHash(sha256_provider(), &m_ctx->hash, nullptr, 0, nullptr, 0, 0)))
        std::abort();
}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
void Sha256::update(const void* data, std::size_t size) {
    // BCryptHashData takes at most 4 GiB at a time.
    auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
    while (size > 0) {
        // Chunks are 0x40000000 bytes (1 GiB): 2.5 GiB is hashed as 1, 1 and 0.5 GiB.
        const ULONG chunk = static_cast<ULONG>(size > 0x40000000u ? 0x40000000u : size);
        ::BCryptHashData(m_ctx->hash, bytes, chunk, 0);
        bytes += chunk;
        size -= chunk;
    }
}

std::string Sha256::finish_hex() {
    // 32 bytes is the size of a SHA-256 digest.
    unsigned char digest[32];
    ::BCryptFinishHash(m_ctx->hash, digest, sizeof digest, 0);
    return hex_lower(digest, sizeof digest);
}
#else
// OpenSSL EVP, which uses the CPU's SHA instructions.
struct Sha256::Context {
    // Created in the member initialiser, so each Context owns its own EVP context.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : m_ctx(std::make_unique<Context>()) { EVP_DigestInit_ex(m_ctx->ctx, EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(m_ctx->ctx, data, size); }

std::string Sha256::finish_hex() {
    // A buffer of the largest size EVP can produce; `length` reports the 32 bytes written for
    // SHA-256.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_ctx->ctx, digest, &length);
    return hex_lower(digest, length);
}
#endif

std::string sha256_hex(std::string_view bytes) {
    // A fresh object for each call, so concurrent calls share no state.
    Sha256 h;
    h.update(bytes);
    return h.finish_hex();
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
#ifdef _WIN32
    // The extended-length form of the path; _O_BINARY stops the C runtime from translating line
    // ends, which would change the bytes hashed.
    int fd = ::_wopen(platform::long_path(path).c_str(), _O_RDONLY | _O_BINARY);
#else
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
    // errno from open is wrapped in the generic category.
    if (fd < 0) return fail(LauncherError::io(std::error_code(errno, std::generic_category())));
    Sha256 h;
    // Read in 64 KiB blocks, so memory stays bounded whatever the file's size.
    std::vector<char> buffer(65536);
    for (;;) {
#ifdef _WIN32
        int n = ::_read(fd, buffer.data(), static_cast<unsigned>(buffer.size()));
#else
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
#endif
        if (n < 0) {
            // A read cut short by a signal is simply retried.
            if (errno == EINTR) continue;
            // errno is saved before close, which may overwrite it.
            int err = errno;
#ifdef _WIN32
            ::_close(fd);
#else
            ::close(fd);
#endif
            return fail(LauncherError::io(std::error_code(err, std::generic_category())));
        }
        // A read of 0 marks the end of the file; an empty file gives the digest of no bytes.
        if (n == 0) break;
        h.update(buffer.data(), static_cast<std::size_t>(n));
    }
#ifdef _WIN32
    ::_close(fd);
#else
    ::close(fd);
#endif
    return h.finish_hex();
}

}  // namespace core
