#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace core {

// Incremental SHA-256: OpenSSL's EVP on Linux, CNG on Windows; both use the
// CPU's SHA instructions.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    void update(const void* data, std::size_t size);
    // 64 lower-case hexadecimal characters; the object must not be used afterwards.
    std::string finish_hex();

private:
    struct Context;
    std::unique_ptr<Context> m_ctx;
};

std::string sha256_hex(std::string_view bytes);

// A file's SHA-256, read in 64 KiB chunks.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace core
