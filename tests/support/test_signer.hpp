#pragma once

// A throw-away minisign key made with libsodium, signing the way minisign does,
// so tests can make good signatures and then spoil them in exact ways.
#include <array>
#include <string>
#include <string_view>

#include "core/release/release_signature.hpp"

namespace testsupport {

class TestSigner {
  public:
    TestSigner();

    // The base64 line of the ".pub" file.
    std::string public_key_line() const;
    core::ReleaseKey release_key() const;

    // The four lines of a ".minisig" file. Prehashed: "ED" (BLAKE2b-512 of the
    // file); otherwise the legacy "Ed" over the file itself.
    std::string sign(std::string_view file, std::string_view trusted_comment, bool prehashed = true) const;

  private:
    std::array<unsigned char, 8> m_id{};
    std::array<unsigned char, 32> m_public{};
    std::array<unsigned char, 64> m_secret{};
};

// The signature file with one bit flipped in the base64 payload of line
// `line` (1: the signature, 3: the global signature) or in the text of the
// trusted comment (line 2).
std::string flip_signature_bit(std::string_view minisig, int line);

}  // namespace testsupport
