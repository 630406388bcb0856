/*
 * Reads the operator's minisign files and checks a manifest signature the way a launcher would.
 * check_manifest_signature parses the signature against the allowed keys, hashes the manifest file
 * with BLAKE2b-512 and matches that digest. It then reads the seq and expiry from the trusted
 * comment with the same parser used for served signatures, and refuses a stamp that has expired.
 * sign_command builds the shell command the operator runs offline to make that signature.
 */
#include "refserver/release_signing.hpp"

#include "core/base/text.hpp"
#include "core/platform/file_io.hpp"
#include "core/release/release_trust.hpp"

namespace refserver {

namespace {

constexpr std::string_view trusted_prefix = "trusted comment: ";

// CRLF lines read like LF ones. A final newline adds no empty last line, because the loop stops
// once the text is used up. An empty line inside the text is kept. Example: "a\r\n\nb\n" gives
// {"a", "", "b"}.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

// A file name as one shell word, quoted only when it needs it.
std::string shell_word(const std::string& text) {
    // A name made only of letters, digits, '.', '_', '-' and '/' is left bare. Anything else,
    // including an empty name, is single-quoted, with each ' written as '\'' (close, escaped
    // quote, reopen). Example: it's.key becomes 'it'\''s.key'.
    if (!text.empty() &&
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-/") ==
            std::string::npos)
        return text;
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

Expected<core::ReleaseKey> read_public_key_file(const std::filesystem::path& file) {
    auto text = core::read_file_text(file);
    if (!text)
        return failure("public key " + core::path_to_text(file) + ": " + text.error().display());
    auto lines = lines_of(*text);
    // The key is on the second line. The first line, the untrusted comment, is never looked at.
    if (lines.size() < 2)
        return failure("public key " + core::path_to_text(file) + ": not a minisign .pub file");
    auto key = core::parse_release_key(core::trim(lines[1]));
    if (!key)
        return failure("public key " + core::path_to_text(file) + ": " + key.error().display());
    return *key;
}

std::optional<ReleaseStamp> read_release_stamp(std::string_view minisig) {
    for (std::string_view line : lines_of(minisig)) {
        // rfind at position 0 is a starts-with test. Only the first trusted comment line is read,
        // since both outcomes below return.
        if (line.rfind(trusted_prefix, 0) != 0)
            continue;
        line.remove_prefix(trusted_prefix.size());
        auto seq = core::comment_number(line, "seq");
        auto expires = core::comment_number(line, "expires");
        // A zero seq or expiry counts as missing, so a returned stamp always has both above zero.
        if (!seq || !expires || !*seq || !*expires)
            return std::nullopt;
        return ReleaseStamp{**seq, **expires};
    }
    return std::nullopt;
}

Expected<CheckedSignature> check_manifest_signature(std::string_view minisig,
                                                    const std::filesystem::path& manifest,
                                                    const std::vector<core::ReleaseKey>& keys,
                                                    std::uint64_t now) {
    auto signature = core::ReleaseSignature::read(minisig, keys, "manifest.gz");
    if (!signature)
        return failure(signature.error().display());
    auto digest = core::blake2b_512_file(manifest);
    if (!digest)
        return failure(digest.error().display());
    if (auto matches = signature->check_file(*digest); !matches)
        return failure(matches.error().display());
    // The trusted comment comes back without its prefix. Putting the prefix back lets
    // read_release_stamp parse it by the same rules it applies to served signatures.
    auto stamp = read_release_stamp("trusted comment: " + signature->trusted_comment());
    if (!stamp)
        return failure("its trusted comment \"" + signature->trusted_comment() +
                       "\" does not say seq=N expires=T (N and T whole numbers, T in Unix seconds)");
    // An expiry equal to now already counts as expired.
    if (stamp->expires <= now)
        return failure("its signature expired at " + core::utc_time_text(stamp->expires) +
                       "; launchers would refuse it");
    return CheckedSignature{core::key_id_text(signature->key().id), *stamp};
}

std::string sign_command(const std::filesystem::path& public_key_file, const ReleaseStamp& stamp) {
    // Only the file name is kept, so the command names a key in the current folder: keys/main.pub
    // gives main.key.
    std::filesystem::path secret = public_key_file.filename();
    secret.replace_extension(".key");
    return "minisign -S -s " + shell_word(core::path_to_text(secret)) +
           " -m manifest.gz -t \"seq=" + std::to_string(stamp.seq) +
           " expires=" + std::to_string(stamp.expires) + "\"";
}

}  // namespace refserver
