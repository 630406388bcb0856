#pragma once

// Detached signatures in minisign's format, as the operator makes them offline
// with the stock tool: Ed25519 over the BLAKE2b-512 of the file ("ED"), and a
// second, global signature over that signature and the trusted comment. Only
// what the format defines is read; anything else is refused.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace core {

using KeyId = std::array<unsigned char, 8>;
using Blake2b512 = std::array<unsigned char, 64>;

struct ReleaseKey {
    KeyId id{};
    std::array<unsigned char, 32> public_key{};
};

// A real signature file is well under 1 KiB (two comment lines of at most 1024
// bytes each are minisign's own limit); anything larger is refused unread.
inline constexpr std::size_t max_signature_bytes = 4096;

// The key id as minisign prints it (16 upper-case hexadecimal digits).
std::string key_id_text(const KeyId& id);

// One public key: the base64 line of a minisign ".pub" file.
Result<ReleaseKey> parse_release_key(std::string_view base64);
// Keys separated by ";" (blanks around each ignored, empty items skipped).
Result<std::vector<ReleaseKey>> parse_release_keys(std::string_view list);

Blake2b512 blake2b_512(std::string_view bytes);
Result<Blake2b512> blake2b_512_file(const std::filesystem::path& path);

// A signature whose trusted comment a trusted key has signed. Whether it signs a
// given file is checked once that file's bytes are at hand.
class ReleaseSignature {
  public:
    const ReleaseKey& key() const { return m_key; }
    const std::string& trusted_comment() const { return m_comment; }
    const std::string& what() const { return m_what; }
    // Fails unless the signature covers exactly the file with this digest.
    Result<void> check_file(const Blake2b512& digest) const;

    // Parses the signature file of `what` (the name errors show), picks the key by
    // its id and checks the global signature.
    static Result<ReleaseSignature> read(std::string_view file, std::span<const ReleaseKey> keys,
                                         std::string what);

  private:
    ReleaseKey m_key;
    std::array<unsigned char, 64> m_signature{};
    std::string m_comment;
    std::string m_what;
};

// The unsigned number of a `name=value` word in a trusted comment: absent when no
// such word, an error when it is not a number or appears twice.
Result<std::optional<std::uint64_t>> comment_number(std::string_view comment, std::string_view name);

// Why a signed release was refused, as the player reads it.
LauncherError signature_refused(std::string_view what, std::string reason);

}  // namespace core
