/*
 * Reads minisign public keys and detached signature files and checks them with libsodium's
 * Ed25519. ReleaseSignature::read splits the four lines of a signature file and decodes both
 * signatures. It then picks the key by the embedded id and verifies the global signature over the
 * file signature and the trusted comment. check_file later verifies the file signature against a
 * BLAKE2b-512 digest from blake2b_512 or blake2b_512_file. comment_number pulls name=value numbers
 * out of the trusted comment once it is authenticated. Each function that calls libsodium calls
 * init_sodium first.
 */
#include "core/release/release_signature.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "core/base/text.hpp"

namespace core {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// A decoded signature line holds a two-byte algorithm tag, the eight-byte key id and the 64-byte
// Ed25519 signature. A public key line has the same tag and id, followed by the 32-byte key.
constexpr std::size_t signature_line_bytes = 2 + 8 + 64;
constexpr std::size_t key_line_bytes = 2 + 8 + 32;

// sodium_init is thread-safe and returns at once after the first call. It fails
// only without a random source, which verification does not use.
void init_sodium() {
    const int rc = sodium_init();
    (void)rc;
}

// Strict standard base64 of exactly `size` bytes.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text, std::size_t size) {
    // sodium_base64_ENCODED_LEN counts a terminating NUL, hence the minus one: 74 bytes need
    // exactly 100 characters, 42 need 56, and 64 need 88.
    if (text.size() != sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL) - 1)
        return std::nullopt;
    std::vector<unsigned char> out(size);
    std::size_t written = 0;
    const char* end = nullptr;
    // Besides a clean return, the whole output must be filled and every character consumed, so
    // trailing text or a short value is refused.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        written != size || end != text.data() + text.size())
        return std::nullopt;
    return out;
}

// The four lines of a signature file; a final line end and CRs before line ends
// are allowed, nothing else.
std::optional<std::array<std::string_view, 4>> split_lines(std::string_view file) {
    std::array<std::string_view, 4> lines;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::size_t end = file.find('\n');
        // The first three lines must end with a newline; only the fourth may stop at the end of
        // the text. "a\nb\nc\nd\n" leaves nothing over and succeeds, but a fifth line leaves text
        // and fails below.
        if (end == std::string_view::npos && i + 1 < lines.size())
            return std::nullopt;
        std::string_view line = file.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines[i] = line;
        file = end == std::string_view::npos ? std::string_view{} : file.substr(end + 1);
    }
    if (!file.empty())
        return std::nullopt;
    return lines;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr clamps to the text's length, so a text shorter than the prefix just compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

const ReleaseKey* find_key(std::span<const ReleaseKey> keys, const unsigned char* id) {
    // Compares the eight id bytes; when ids repeat, the first key in the list wins.
    auto it = std::find_if(keys.begin(), keys.end(),
                           [&](const ReleaseKey& key) { return std::memcmp(key.id.data(), id, 8) == 0; });
    return it == keys.end() ? nullptr : &*it;
}

}  // namespace

std::string key_id_text(const KeyId& id) {
    // minisign prints the id as a little-endian 64-bit number.
    KeyId reversed;
    std::reverse_copy(id.begin(), id.end(), reversed.begin());
    std::string text = hex_lower(reversed.data(), reversed.size());
    // hex_lower gives lower-case digits, and only a to f lie at or above 'a', so subtracting 32
    // makes them upper case: bytes 01 02 ... 08 print as 0807060504030201.
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return c >= 'a' ? c - 32 : c; });
    return text;
}

Result<ReleaseKey> parse_release_key(std::string_view base64) {
    init_sodium();
    auto bytes = decode_base64(trim(base64), key_line_bytes);
    // The tag must read "Ed"; bytes 2 to 9 are the key id and bytes 10 to 41 the public key.
    if (!bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return fail(LauncherError::config("not a minisign public key: \"" + std::string(base64) + "\""));
    ReleaseKey key;
    std::copy_n(bytes->begin() + 2, 8, key.id.begin());
    std::copy_n(bytes->begin() + 10, 32, key.public_key.begin());
    return key;
}

Result<std::vector<ReleaseKey>> parse_release_keys(std::string_view list) {
    std::vector<ReleaseKey> keys;
    while (!list.empty()) {
        std::size_t semicolon = list.find(';');
        std::string_view item = trim(list.substr(0, semicolon));
        list = semicolon == std::string_view::npos ? std::string_view{} : list.substr(semicolon + 1);
        if (item.empty())
            continue;
        auto key = parse_release_key(item);
        // One bad key fails the whole list, while empty items, such as the middle of "k1;;k2", are
        // skipped.
        if (!key)
            return fail(key.error());
        keys.push_back(*key);
    }
    return keys;
}

Blake2b512 blake2b_512(std::string_view bytes) {
    init_sodium();
    Blake2b512 digest;
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size(), nullptr, 0);
    return digest;
}

Result<Blake2b512> blake2b_512_file(const std::filesystem::path& path) {
    init_sodium();
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return fail(LauncherError::io("cannot open " + path_to_text(path)));
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> buffer(65536);
    // A short final read sets eof and ends the loop, but its gcount bytes are still hashed.
    // Afterwards eof tells a complete read from a read error, which also ends the loop but without
    // eof.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                  static_cast<std::size_t>(in.gcount()));
    }
    if (!in.eof())
        return fail(LauncherError::io("cannot read " + path_to_text(path)));
    Blake2b512 digest;
    crypto_generichash_final(&state, digest.data(), digest.size());
    return digest;
}

LauncherError signature_refused(std::string_view what, std::string reason) {
    return LauncherError::verification(std::string(what), std::move(reason));
}

Result<ReleaseSignature> ReleaseSignature::read(std::string_view file, std::span<const ReleaseKey> keys,
                                                std::string what) {
    init_sodium();
    if (file.size() > max_signature_bytes)
        return fail(signature_refused(
            what, "its signature file is larger than " + std::to_string(max_signature_bytes) + " bytes"));
    auto lines = split_lines(file);
    if (!lines || !starts_with((*lines)[0], untrusted_prefix) || !starts_with((*lines)[2], trusted_prefix))
        return fail(signature_refused(what, "its signature file is not in minisign's format"));
    auto signature = decode_base64((*lines)[1], signature_line_bytes);
    auto global = decode_base64((*lines)[3], 64);
    if (!signature || !global)
        return fail(signature_refused(what, "its signature file is not in minisign's format"));
    // A signature whose tag is not "ED", the tag for signing the file's BLAKE2b-512 digest, is
    // refused here.
    if ((*signature)[0] != 'E' || (*signature)[1] != 'D')
        return fail(
            signature_refused(what, "its signature does not use the pre-hashed algorithm (sign without -l)"));
    KeyId id;
    std::copy_n(signature->begin() + 2, 8, id.begin());
    const ReleaseKey* key = find_key(keys, id.data());
    if (!key)
        return fail(signature_refused(what, "signed by an unknown key (key id " + key_id_text(id) + ")"));

    ReleaseSignature result;
    result.m_key = *key;
    std::copy_n(signature->begin() + 10, 64, result.m_signature.begin());
    result.m_comment = std::string((*lines)[2].substr(trusted_prefix.size()));
    result.m_what = std::move(what);
    // The global signature covers the file's signature and the trusted comment.
    std::string signed_text(reinterpret_cast<const char*>(result.m_signature.data()), 64);
    signed_text += result.m_comment;
    if (crypto_sign_verify_detached(global->data(),
                                    reinterpret_cast<const unsigned char*>(signed_text.data()),
                                    signed_text.size(), key->public_key.data()) != 0)
        return fail(signature_refused(
            result.m_what, "its signature or trusted comment was altered (key id " + key_id_text(id) + ")"));
    return result;
}

Result<void> ReleaseSignature::check_file(const Blake2b512& digest) const {
    init_sodium();
    if (crypto_sign_verify_detached(m_signature.data(), digest.data(), digest.size(),
                                    m_key.public_key.data()) != 0)
        return fail(signature_refused(
            m_what, "the file does not match its signature (key id " + key_id_text(m_key.id) + ")"));
    return {};
}

Result<std::optional<std::uint64_t>> comment_number(std::string_view comment, std::string_view name) {
    std::optional<std::uint64_t> found;
    std::size_t pos = 0;
    while (pos < comment.size()) {
        std::size_t end = comment.find_first_of(" \t", pos);
        if (end == std::string_view::npos)
            end = comment.size();
        std::string_view word = comment.substr(pos, end - pos);
        pos = end + 1;
        // Words are split at single spaces or tabs, so runs of separators give empty words, which
        // are skipped, as are words like "seqx=1" for the name "seq". For "seq=7 expires=99" and
        // the name "seq", found is 7.
        if (word.size() <= name.size() || word.substr(0, name.size()) != name || word[name.size()] != '=')
            continue;
        auto value = parse_u64(word.substr(name.size() + 1));
        // A value that does not parse, or a second match, fails the whole comment instead of
        // picking one.
        if (!value || found)
            return fail(LauncherError::verification(
                "trusted comment",
                std::string(name).insert(0, 1, '"') + "=\" must appear once, with a decimal number"));
        found = value;
    }
    return found;
}

}  // namespace core
