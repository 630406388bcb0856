#pragma once

// Partial downloads: where each manifest entry's bytes gather before they are
// checked and renamed into place, the record of the partials this launcher made,
// and the clean-up that removes those and nothing else.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/server/manifest.hpp"

namespace core {

// A hash of a relative "/"-separated path as a file system may compare it:
// ignoring case and the trailing dots and spaces of each part (as Windows does).
// Names that one file system takes for one file always hash alike; an unrelated
// pair hashing alike only makes the launcher more careful, never wrong.
std::uint64_t name_key(std::string_view relative_utf8);

// "{name}.part", or "{name}.part.{worker}" as left by launchers that named their
// partials after the worker.
bool is_partial_name(std::string_view name);

// The partial of each entry of one manifest. An entry's partial is "{path}.part"
// unless that names a listed file (or may, to a file system that ignores case),
// then "{path}.{16 hex digits}.part", made unique. Entries that name one file
// share a slot: their partial, and one writer at a time.
class PartialPlan {
  public:
    explicit PartialPlan(const std::vector<ManifestEntry>& entries);

    // Relative to the game folder, "/"-separated UTF-8.
    std::string partial_of(std::size_t entry) const;
    std::uint64_t slot_of(std::size_t entry) const { return name_key(m_entries[entry].path); }
    // Whether another entry names the same file.
    bool shares_slot(std::size_t entry) const;
    bool is_listed(std::string_view relative_utf8) const;
    // The entries whose partial this is (by the file system's comparison); empty for none.
    std::vector<std::size_t> owners_of(std::string_view partial) const;
    // Entries that name one file with different contents, grouped: at most one
    // of each group can be right once the run has ended.
    std::vector<std::vector<std::size_t>> conflicting_groups() const;
    // Partials that are not "{path}.part"; the clean-up cannot derive them from a name.
    std::vector<std::string> renamed_partials() const;

  private:
    std::vector<std::size_t> listed_with_key(std::uint64_t key) const;

    const std::vector<ManifestEntry>& m_entries;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> m_by_key;  // sorted
    std::vector<char> m_shared;                                     // per entry: shares_slot
    std::unordered_map<std::uint64_t, std::string> m_renamed;       // slot -> partial
};

// Removes the partial downloads nobody needs among those the launcher made:
// partials of listed entries ("{path}.part", and "{path}.part.{N}" of older
// launchers), renamed partials of this manifest, and those in the game folder's
// record of partials made in earlier runs. `needed(entry)` says whether an
// entry's bytes are still to be fetched; its partial stays if it is not longer
// than the entry. Listed files and anything else are never touched; a link in a
// partial's place is removed, never what it points to. The record keeps what stays.
void remove_unneeded_partials(const std::filesystem::path& game_dir,
                              const std::vector<ManifestEntry>& entries, const PartialPlan& plan,
                              const std::vector<char>& needed, std::uint64_t record_read_limit = UINT64_MAX);

// Adds the partials of `selected` entries to the record before any of them is
// created, so a later run finds them even when a kill cut this one short and the
// next manifest no longer lists their entries.
// Returns where this run's lines start in the record: after a run that placed
// every selected file, reading the record up to there is enough (its own
// partials are all in place), which `record_read_limit` above is for.
std::uint64_t record_partials(const std::filesystem::path& game_dir, const PartialPlan& plan,
                              const std::vector<std::size_t>& selected);

// The length of a partial download that can be continued: a plain file (no
// link, one name) no longer than the entry; else 0.
std::uint64_t usable_partial_size(const std::filesystem::path& partial, std::uint64_t listed_size);

}  // namespace core
