/*
 * Publishes a game folder as a signed release under a served root, over two runs of the same
 * command. The first run builds the folder's manifest and stages it with its files in staging/. If
 * no signature exists yet, it prints the signing command with the next seq. A later run finds the
 * staged manifest unchanged and checks the signature against the public keys, the clock and the
 * newest published seq. It then renames staging/ into its release folder and repoints the current
 * and previous links. Both commands work under PublishLock, and roll_back swaps the two links
 * back.
 */
#include "refserver/publish.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "core/base/text.hpp"
#include "core/platform/file_io.hpp"
#include "core/platform/sha256.hpp"
#include "core/release/release_trust.hpp"
#include "core/server/manifest.hpp"
#include "core/sync/chunk_index.hpp"
#include "refserver/chunk_indexes.hpp"
#include "refserver/game_paths.hpp"
#include "refserver/log.hpp"
#include "refserver/manifest.hpp"
#include "refserver/release_signing.hpp"
#include "refserver/served_root.hpp"

namespace refserver {

namespace fs = std::filesystem;

namespace {

constexpr const char* manifest_name = "manifest.gz";
constexpr const char* signature_name = "manifest.gz.minisig";
// Turns valid_days into seconds for the expiry stamp: 30 days gives 2,592,000.
constexpr std::uint64_t seconds_per_day = 86400;

std::string text(const fs::path& path) {
    return core::path_to_text(path);
}

// The files of the release served now, by path: (size, digest).
using Listing = std::map<std::string, std::pair<std::uint64_t, std::string>, std::less<>>;

// Any failure to read or parse the served manifest yields an empty listing, which only means every
// file is copied instead of linked.
Listing listing_of(const std::optional<ServedRelease>& release) {
    Listing listing;
    if (!release)
        return listing;
    auto bytes = core::read_file_text(release->folder / manifest_name);
    if (!bytes)
        return listing;
    auto entries = core::read_manifest_gz(*bytes);
    if (!entries)
        return listing;
    for (const core::ManifestEntry& entry : *entries)
        listing.emplace(entry.path, std::make_pair(entry.size, entry.sha256));
    return listing;
}

// One listed file into the staged folder: a hard link to the current release's
// copy when that holds the same bytes (nothing is ever written into a release
// folder, so sharing is safe), otherwise a copy checked against the manifest.
Expected<void> place_file(const fs::path& source_root, const ManifestFile& file, const fs::path& files,
                          const std::optional<ServedRelease>& current, const Listing& served) {
    const fs::path relative = core::path_from_utf8(file.path);
    const fs::path target = files / relative;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    // Sharing needs path, size and digest all equal; a file with the same size but a different
    // digest is copied.
    if (auto same = served.find(file.path);
        same != served.end() && same->second == std::make_pair(file.size, file.sha256)) {
        // A failed link falls through to a copy instead of failing the publish.
        fs::create_hard_link(current->folder / "files" / relative, target, ec);
        if (!ec)
            return {};
    }
    // The file is looked up again under the canonical release folder; if that lookup finds
    // nothing, the publish stops.
    auto source = resolve_inside(source_root, file.path);
    if (!source)
        return failure(file.path + ": no longer in the release folder");
    fs::copy_file(*source, target, fs::copy_options::overwrite_existing, ec);
    if (ec)
        return failure(file.path + ": cannot be copied: " + ec.message());
    // The folder was hashed earlier, when the manifest was built, so the copy is hashed again; a
    // file edited in between would otherwise be published under a digest that no longer fits it.
    auto digest = core::sha256_file_hex(target);
    if (!digest || *digest != file.sha256)
        return failure(file.path + ": changed while it was published; publish again");
    return {};
}

// Builds the staged release in "staging.tmp" and renames it to "staging", so
// that a "staging" folder is always complete.
Expected<void> build_staging(const ServedRoot& root, const fs::path& release_dir, const Manifest& manifest) {
    // Leftovers of an interrupted build are removed first; only the final rename makes staging/
    // appear.
    const fs::path building = root.root() / "staging.tmp";
    std::error_code ec;
    fs::remove_all(building, ec);
    fs::create_directories(building / "files", ec);
    if (ec)
        return failure("cannot create " + text(building) + ": " + ec.message());
    const fs::path source_root = fs::canonical(release_dir, ec);
    // current is read once and passed to every place_file call, so all hard links point into the
    // same release folder.
    const auto current = root.current();
    const Listing served = listing_of(current);
    for (const ManifestFile& file : manifest.files)
        if (auto placed = place_file(source_root, file, building / "files", current, served); !placed)
            return placed;
    // Runs only after every file has been placed.
    if (auto indexes = write_chunk_indexes(building / "files", manifest, core::delta_min_file_size); !indexes)
        return failure(indexes.error());
    if (auto saved = core::write_file_atomic(building / manifest_name, manifest.gzip); !saved)
        return failure(text(building / manifest_name) + ": " + saved.error().display());
    // This rename is the step that creates staging/, so a failed build never leaves a partial
    // staging/ behind.
    fs::rename(building, root.staging(), ec);
    if (ec)
        return failure("cannot rename " + text(building) + " to " + text(root.staging()) + ": " +
                       ec.message());
    return {};
}

// The staged release of `release_dir`: kept when staging/ already holds this very
// manifest (with the signature the operator may have put beside it), made
// afresh otherwise.
Expected<Manifest> stage(const ServedRoot& root, const fs::path& release_dir) {
    std::vector<std::string> skipped;
    // The folder is hashed in full on every run. Comparing the gzip bytes below is how a second
    // run recognises the staging it made earlier.
    auto manifest = manifest_of_folder(release_dir, skipped);
    if (!manifest)
        return failure(manifest.error());
    for (const std::string& line : skipped)
        log_line("left out of the manifest: " + line);
    if (manifest->files.empty())
        return failure("nothing to publish in " + text(release_dir));
    std::error_code ec;
    if (fs::exists(root.staging(), ec)) {
        auto staged = core::read_file_text(root.staging() / manifest_name);
        // Byte-equal gzip means the same file list, so the staged copy and any signature placed
        // beside it are kept.
        if (staged && *staged == manifest->gzip)
            return manifest;
        log_line("the staged release differs from " + text(release_dir) + "; staging it again");
        // A differing staging is discarded together with any signature in it, since that signature
        // covers the old manifest.
        fs::remove_all(root.staging(), ec);
        if (ec)
            return failure("cannot remove " + text(root.staging()) + ": " + ec.message());
    }
    if (auto built = build_staging(root, release_dir, *manifest); !built)
        return failure(built.error());
    return manifest;
}

// Releases without a stamp do not count. With none at all the result is 0, so the first release is
// signed as seq 1.
std::uint64_t newest_seq(const ServedRoot& root) {
    std::uint64_t newest = 0;
    for (const ServedRelease& release : root.all_releases())
        if (release.stamp)
            newest = std::max(newest, release.stamp->seq);
    return newest;
}

std::string release_line(const Manifest& manifest) {
    return "release " + manifest.version + ": " + std::to_string(manifest.files.size()) + " files, " +
           std::to_string(manifest.total_bytes) + " bytes";
}

// The command that signs the staged manifest as the release after every one
// the served root holds, and where its signature goes.
std::string signing_steps(const PublishRequest& request, const ServedRoot& root, const fs::path& signature) {
    // With releases up to seq 4, valid_days 30 and now T, the stamp is seq 5, expiring at T +
    // 2,592,000.
    const ReleaseStamp stamp{newest_seq(root) + 1, request.now + request.valid_days * seconds_per_day};
    return "on the machine that holds the key, with a copy of " + text(root.staging() / manifest_name) +
           " in the current folder, run:\n    " + sign_command(request.public_key_files.front(), stamp) +
           "\n(valid until " + core::utc_time_text(stamp.expires) + "), then put the " + signature_name +
           " it writes at " + text(signature) + " and run this publish command again.\n";
}

Expected<std::vector<core::ReleaseKey>> read_keys(const std::vector<fs::path>& files) {
    // Without a key nothing can be checked, so the run stops before anything is staged.
    if (files.empty())
        return failure("name the public key the launcher was built with (--public-key FILE.pub)");
    std::vector<core::ReleaseKey> keys;
    for (const fs::path& file : files) {
        auto key = read_public_key_file(file);
        if (!key)
            return failure(key.error());
        keys.push_back(*key);
    }
    return keys;
}

// Refuses what a launcher would refuse, and a seq that does not follow every
// release the served root holds: players who installed that one would refuse it.
Expected<CheckedSignature> check_signature(const PublishRequest& request, const ServedRoot& root,
                                           const std::vector<core::ReleaseKey>& keys,
                                           const std::string& minisig) {
    auto checked = check_manifest_signature(minisig, root.staging() / manifest_name, keys, request.now);
    if (!checked)
        return failure(checked.error());
    const std::uint64_t newest = newest_seq(root);
    // An equal seq counts as a rollback too: with seq 5 published, a signature saying 5 is refused
    // and 6 is accepted.
    if (checked->stamp.seq <= newest)
        return failure("it says seq=" + std::to_string(checked->stamp.seq) + ", but release " +
                       std::to_string(newest) + " is published already, and launchers that have it " +
                       "would refuse this one as rolled back");
    return checked;
}

Expected<void> switch_to(const ServedRoot& root, const fs::path& release) {
    // The current release becomes previous before current moves, so the roll_back target is
    // already set when the switch is made.
    if (auto current = root.current())
        if (auto kept = root.point(root.previous_link(), current->folder); !kept)
            return kept;
    if (auto switched = root.point(root.current_link(), release); !switched)
        return switched;
    // Runs last, once both links name their new folders.
    root.remove_unlinked();
    return {};
}

Expected<PublishReport> publish_staged(const PublishRequest& request, const ServedRoot& root,
                                       const Manifest& manifest, const CheckedSignature& checked,
                                       const std::string& minisig) {
    const fs::path release = root.release_folder(checked.stamp.seq);
    std::error_code ec;
    fs::create_directories(root.releases(), ec);
    // This check comes before anything is written, so refusing an existing seq leaves staging/ as
    // it was.
    if (fs::exists(release, ec))
        return failure(text(release) + " exists already; sign with a higher seq. Nothing was changed.");
    // The signature is saved inside staging/ before the rename, so it moves into the release
    // folder with the manifest it signs, even when it was read from elsewhere.
    const fs::path kept = root.staging() / signature_name;
    if (auto saved = core::write_file_atomic(kept, minisig); !saved)
        return failure(text(kept) + ": " + saved.error().display());
    fs::rename(root.staging(), release, ec);
    if (ec)
        return failure("cannot rename " + text(root.staging()) + " to " + text(release) + ": " +
                       ec.message());
    if (auto switched = switch_to(root, release); !switched)
        return failure(switched.error());
    std::string out = "now serving " + release_line(manifest) + " as " + text(release.filename()) + " (seq " +
                      std::to_string(checked.stamp.seq) + ", key " + checked.key_id + ", valid until " +
                      core::utc_time_text(checked.stamp.expires) + ")\n";
    // A release that expires in 10 days triggers the warning; one that expires in 20 days does
    // not.
    if (request.now + 14 * seconds_per_day > checked.stamp.expires)
        out += "It expires within two weeks: publish it again with a new signature before then.\n";
    return PublishReport{PublishResult::Published, out};
}

}  // namespace

Expected<PublishReport> publish_release(const PublishRequest& request) {
    auto keys = read_keys(request.public_key_files);
    if (!keys)
        return failure(keys.error());
    std::error_code ec;
    // lexically_normal removes . and .. without resolving symbolic links, so links inside the root
    // stay links.
    const ServedRoot root(fs::absolute(request.served_root, ec).lexically_normal());
    fs::create_directories(root.root(), ec);
    // lock stays in scope until the function returns, so the whole stage, check and switch
    // sequence runs while it is held.
    auto lock = PublishLock::take(root.root());
    if (!lock)
        return failure(lock.error());
    auto manifest = stage(root, request.release_dir);
    if (!manifest)
        return failure(manifest.error());
    // Without an explicit signature path, the file is looked for in staging/, beside the manifest
    // it signs.
    const fs::path signature = request.signature.value_or(root.staging() / signature_name);
    // A missing signature is not an error: the result is NeedsSignature, together with the steps
    // to sign the staged manifest.
    if (!fs::exists(signature, ec))
        return PublishReport{
            PublishResult::NeedsSignature,
            "staged " + release_line(*manifest) + ", in " + text(root.staging()) +
                "\nThe manifest waits for its signature: " + signing_steps(request, root, signature)};
    auto minisig = core::read_file_text(signature);
    if (!minisig)
        return failure(text(signature) + ": " + minisig.error().display());
    // On refusal staging/ is kept and the signing steps are printed again, so the operator can
    // sign again without restaging.
    auto checked = check_signature(request, root, *keys, *minisig);
    if (!checked)
        return failure("the signature " + text(signature) + " was refused: " + checked.error() +
                       ".\nNothing was changed. To sign the staged manifest again, " +
                       signing_steps(request, root, signature));
    return publish_staged(request, root, *manifest, *checked, *minisig);
}

Expected<std::string> roll_back(const fs::path& served_root, std::uint64_t now) {
    std::error_code ec;
    const ServedRoot root(fs::absolute(served_root, ec).lexically_normal());
    auto lock = PublishLock::take(root.root());
    if (!lock)
        return failure(lock.error());
    auto current = root.current();
    auto previous = root.previous();
    // Both links must name releases and the previous folder must still exist; otherwise nothing is
    // switched.
    if (!current || !previous || !fs::is_directory(previous->folder, ec))
        return failure("no previous release in " + text(root.root()) + " to go back to");
    // current is repointed first, so between the two steps both links name the older folder, which
    // exists.
    if (auto switched = root.point(root.current_link(), previous->folder); !switched)
        return failure(switched.error());
    if (auto kept = root.point(root.previous_link(), current->folder); !kept)
        return failure(kept.error());
    std::string out = "now serving " + text(previous->folder.filename()) + " again; " +
                      text(current->folder.filename()) + " is kept as previous.\n";
    // An unstamped release counts as seq 0 here, so restoring one after a stamped release always
    // produces the warning.
    const std::uint64_t restored = previous->stamp ? previous->stamp->seq : 0;
    const std::uint64_t replaced = current->stamp ? current->stamp->seq : 0;
    // Going back from seq 6 to seq 5 warns, because launchers that installed 6 refuse 5.
    if (restored < replaced)
        out += "Launchers that installed seq " + std::to_string(replaced) + " refuse seq " +
               std::to_string(restored) +
               " as rolled back. To bring these files to them, publish them again with a higher seq:\n    "
               "qv-refserver publish " +
               text(root.current_link() / "files") + " " + text(root.root()) + " --public-key KEY.pub\n";
    // A stamp that expires exactly at now already counts as expired.
    if (previous->stamp && previous->stamp->expires <= now)
        out += "Its signature expired at " + core::utc_time_text(previous->stamp->expires) +
               ": every launcher refuses it until it is published again.\n";
    return out;
}

}  // namespace refserver
