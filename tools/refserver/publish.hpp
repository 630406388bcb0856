#pragma once

// `qv-refserver publish`: a release folder into the served root (served_root.hpp)
// in three steps. Stage: copy the listed files into staging/ (unchanged ones
// hard-linked from the current release), write the chunk indexes and the
// manifest. Check the operator's offline signature of that manifest as a
// launcher would. Switch: rename staging/ into releases/ and the `current` link
// over the old one, keeping the release before as `previous`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "refserver/expected.hpp"

namespace refserver {

struct PublishRequest {
    std::filesystem::path release_dir;
    std::filesystem::path served_root;
    std::vector<std::filesystem::path> public_key_files;  // minisign .pub files; the first names the command
    // The operator's signature of the staged manifest; by default
    // staging/manifest.gz.minisig.
    std::optional<std::filesystem::path> signature;
    std::uint32_t valid_days = 30;  // the expiry the printed command proposes
    std::uint64_t now = 0;          // Unix seconds
};

enum class PublishResult {
    Published,       // the release is served
    NeedsSignature,  // staged; the text says which command signs it
};

struct PublishReport {
    PublishResult result = PublishResult::Published;
    std::string text;  // for the operator, one or more lines
};

// A refused signature, a seq not above every release in the served root, or a
// failure to stage or switch changes nothing that is served.
Expected<PublishReport> publish_release(const PublishRequest& request);

// Serves the previous release again and keeps the current one as previous.
Expected<std::string> roll_back(const std::filesystem::path& served_root, std::uint64_t now);

}  // namespace refserver
