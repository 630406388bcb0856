/*
 * Holds an Ed25519 key pair from libsodium with a random 8-byte key id, and writes public keys and
 * signature files in minisign's layout, base64-encoded. sign makes the file signature and then a
 * global signature over that signature plus the trusted comment. flip_signature_bit spoils one of
 * those lines, so tests can check that each one is verified.
 */
#include "support/test_signer.hpp"

#include <sodium.h>

#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {

std::string base64(const unsigned char* data, std::size_t size) {
    // ENCODED_LEN counts a terminating NUL, which bin2base64 writes and pop_back removes.
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}

std::vector<unsigned char> unbase64(std::string_view text) {
    // Decoded data is never longer than its base64 text, so text.size() bytes suffice; the vector
    // is then shrunk to the decoded size.
    std::vector<unsigned char> out(text.size());
    std::size_t size = 0;
    // With no characters set to be ignored, any character outside the original alphabet makes
    // decoding fail.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        throw std::runtime_error("bad base64 in a test signature");
    out.resize(size);
    return out;
}

}  // namespace

TestSigner::TestSigner() {
    // sodium_init returns 1 when libsodium has already started, and only a negative value is a
    // failure, so a process can make many TestSigners.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium cannot start");
    crypto_sign_keypair(m_public.data(), m_secret.data());
    randombytes_buf(m_id.data(), m_id.size());
}

std::string TestSigner::public_key_line() const {
    // "Ed", then the 8-byte id, then the 32-byte key: 42 bytes before encoding.
    std::vector<unsigned char> bytes{'E', 'd'};
    bytes.insert(bytes.end(), m_id.begin(), m_id.end());
    bytes.insert(bytes.end(), m_public.begin(), m_public.end());
    return base64(bytes.data(), bytes.size());
}

core::ReleaseKey TestSigner::release_key() const {
    return core::ReleaseKey{m_id, m_public};
}

std::string TestSigner::sign(std::string_view file, std::string_view trusted_comment, bool prehashed) const {
    std::string message(file);
    // Prehashed mode signs the 64-byte BLAKE2b-512 digest instead of the file itself.
    if (prehashed) {
        auto digest = core::blake2b_512(file);
        message.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
    // A two-byte tag, the 8-byte id and the 64-byte signature: 74 bytes before encoding.
    std::vector<unsigned char> line{
        'E', prehashed ? static_cast<unsigned char>('D') : static_cast<unsigned char>('d')};
    line.insert(line.end(), m_id.begin(), m_id.end());
    std::array<unsigned char, 64> signature;
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), m_secret.data());
    line.insert(line.end(), signature.begin(), signature.end());

    // The global signature covers the raw 64-byte file signature followed by the trusted comment
    // text, which ties the comment to that signature.
    std::string global_message(reinterpret_cast<const char*>(signature.data()), signature.size());
    global_message += trusted_comment;
    std::array<unsigned char, 64> global;
    crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(),
                         m_secret.data());
    return "untrusted comment: signature from a test key\n" + base64(line.data(), line.size()) +
           "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
           base64(global.data(), global.size()) + "\n";
}

std::string flip_signature_bit(std::string_view minisig, int line) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < minisig.size()) {
        std::size_t end = minisig.find('\n', pos);
        lines.emplace_back(minisig.substr(pos, end - pos));
        pos = end + 1;
    }
    // at throws std::out_of_range for a line number past the end.
    std::string& target = lines.at(static_cast<std::size_t>(line));
    if (line == 2) {
        target.back() ^= 0x01;
    } else {
        // The other lines are decoded, the low bit of the last byte is flipped, and the bytes are
        // re-encoded, so the base64 stays well formed and only the content is wrong.
        auto bytes = unbase64(target);
        bytes.back() ^= 0x01;
        target = base64(bytes.data(), bytes.size());
    }
    std::string out;
    // Every line, the last included, ends in "\n", as in sign's output.
    for (const auto& l : lines)
        out += l + "\n";
    return out;
}

}  // namespace testsupport
