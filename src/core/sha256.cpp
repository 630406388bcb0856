/*
 * Computes SHA-256 digests as lowercase hex through OpenSSL's EVP interface. Sha256 owns its EVP
 * context through Context and a unique_ptr and starts the digest in its constructor; update may be
 * called any number of times before finish_hex. sha256_file_hex streams a file through it in 64
 * KiB reads, so the file is never held whole.
 */
#include "core/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/text.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace core {

struct Sha256::Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : m_ctx(std::make_unique<Context>()) { EVP_DigestInit_ex(m_ctx->ctx, EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(m_ctx->ctx, data, size); }

std::string Sha256::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // For SHA-256 `length` comes back as 32, giving 64 hex characters.
    EVP_DigestFinal_ex(m_ctx->ctx, digest, &length);
    return hex_lower(digest, length);
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish_hex();
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
#ifdef _WIN32
    // Windows opens by the wide path in binary mode so no bytes are translated.
    int fd = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY);
#else
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
    if (fd < 0) return fail(LauncherError::io(std::error_code(errno, std::generic_category())));
    Sha256 h;
    std::vector<char> buffer(65536);
    for (;;) {
#ifdef _WIN32
        int n = ::_read(fd, buffer.data(), static_cast<unsigned>(buffer.size()));
#else
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
#endif
        if (n < 0) {
            // A read interrupted by a signal is simply repeated.
            if (errno == EINTR) continue;
            int err = errno;
#ifdef _WIN32
            ::_close(fd);
#else
            ::close(fd);
#endif
            return fail(LauncherError::io(std::error_code(err, std::generic_category())));
        }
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
