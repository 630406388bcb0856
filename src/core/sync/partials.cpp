#include "core/sync/partials.hpp"

#include <algorithm>
#include <fstream>
#include <unordered_set>

#include "core/base/text.hpp"
#include "core/net/download_sink.hpp"
#include "core/platform/common.hpp"
#include "core/platform/file_io.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/sha256.hpp"

namespace core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view record_name = ".veyl_partials";
// The record lists partials of one game folder; anything larger is not ours.
constexpr std::uintmax_t max_record_bytes = 256ull << 20;

std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One part as a case-insensitive file system compares it.
void append_folded(std::string& out, std::string_view part) {
    while (!part.empty() && (part.back() == '.' || part.back() == ' '))
        part.remove_suffix(1);
    if (!is_ascii(part)) {
        out += to_upper_full(part);
        return;
    }
    for (char c : part)
        out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
}

std::string folded_name(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (;;) {
        std::size_t slash = path.find('/');
        append_folded(out, path.substr(0, slash));
        if (slash == std::string_view::npos)
            return out;
        out.push_back('/');
        path.remove_prefix(slash + 1);
    }
}

// The name a partial continues, without its ".part" or ".part.{N}".
std::optional<std::string_view> partial_stem(std::string_view partial) {
    std::size_t slash = partial.rfind('/');
    std::string_view name = partial.substr(slash == std::string_view::npos ? 0 : slash + 1);
    if (!is_partial_name(name))
        return std::nullopt;
    return partial.substr(0, partial.size() - name.size() + name.rfind(".part"));
}

std::string join(std::string_view dir, std::string_view name) {
    return dir.empty() ? std::string(name) : std::string(dir).append("/").append(name);
}

}  // namespace

std::uint64_t name_key(std::string_view relative_utf8) {
    return fnv1a(folded_name(relative_utf8));
}

bool is_partial_name(std::string_view name) {
    std::size_t at = name.rfind(".part");
    if (at == std::string_view::npos || at == 0)
        return false;
    std::string_view rest = name.substr(at + 5);
    if (rest.empty())
        return true;
    return rest.size() >= 2 && rest[0] == '.' &&
           std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

PartialPlan::PartialPlan(const std::vector<ManifestEntry>& entries) : m_entries(entries) {
    m_by_key.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        m_by_key.emplace_back(name_key(entries[i].path), static_cast<std::uint32_t>(i));
    std::sort(m_by_key.begin(), m_by_key.end());
    // Asked once per entry of a download; computed here once rather than by hashing each time.
    m_shared.assign(entries.size(), 0);
    for (std::size_t k = 1; k < m_by_key.size(); ++k)
        if (m_by_key[k].first == m_by_key[k - 1].first)
            m_shared[m_by_key[k].second] = m_shared[m_by_key[k - 1].second] = 1;

    auto listed_key = [&](std::uint64_t key) {
        auto it = std::lower_bound(m_by_key.begin(), m_by_key.end(),
                                   std::pair<std::uint64_t, std::uint32_t>{key, 0});
        return it != m_by_key.end() && it->first == key;
    };
    // Renamed partials avoid every listed name, every "{listed}.part" and each other.
    std::unordered_set<std::uint64_t> taken;
    for (std::size_t k = 0; k < m_by_key.size(); ++k) {
        if (k > 0 && m_by_key[k].first == m_by_key[k - 1].first)
            continue;
        const std::string& path = m_entries[m_by_key[k].second].path;
        if (!listed_key(name_key(path + ".part")))
            continue;
        const std::string base = path + "." + sha256_hex(path).substr(0, 16);
        for (unsigned n = 0;; ++n) {
            std::string stem = n == 0 ? base : base + "-" + std::to_string(n);
            std::uint64_t partial_key = name_key(stem + ".part");
            if (listed_key(name_key(stem)) || listed_key(partial_key) || !taken.insert(partial_key).second)
                continue;
            m_renamed.emplace(m_by_key[k].first, stem + ".part");
            break;
        }
    }
}

std::string PartialPlan::partial_of(std::size_t entry) const {
    if (m_renamed.empty())
        return m_entries[entry].path + ".part";
    if (auto renamed = m_renamed.find(slot_of(entry)); renamed != m_renamed.end())
        return renamed->second;
    return m_entries[entry].path + ".part";
}

std::vector<std::size_t> PartialPlan::listed_with_key(std::uint64_t key) const {
    std::vector<std::size_t> out;
    auto it =
        std::lower_bound(m_by_key.begin(), m_by_key.end(), std::pair<std::uint64_t, std::uint32_t>{key, 0});
    for (; it != m_by_key.end() && it->first == key; ++it)
        out.push_back(it->second);
    return out;
}

bool PartialPlan::shares_slot(std::size_t entry) const {
    return m_shared[entry] != 0;
}

bool PartialPlan::is_listed(std::string_view relative_utf8) const {
    return !listed_with_key(name_key(relative_utf8)).empty();
}

std::vector<std::size_t> PartialPlan::owners_of(std::string_view partial) const {
    const std::uint64_t key = name_key(partial);
    for (const auto& [slot, name] : m_renamed)
        if (name_key(name) == key)
            return listed_with_key(slot);
    auto stem = partial_stem(partial);
    return stem ? listed_with_key(name_key(*stem)) : std::vector<std::size_t>{};
}

std::vector<std::vector<std::size_t>> PartialPlan::conflicting_groups() const {
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t k = 0; k < m_by_key.size();) {
        std::size_t end = k + 1;
        bool differ = false;
        const ManifestEntry& first = m_entries[m_by_key[k].second];
        for (; end < m_by_key.size() && m_by_key[end].first == m_by_key[k].first; ++end) {
            const ManifestEntry& other = m_entries[m_by_key[end].second];
            differ = differ || other.size != first.size || !iequals_ascii(other.sha256, first.sha256);
        }
        if (differ) {
            std::vector<std::size_t> group;
            for (std::size_t j = k; j < end; ++j)
                group.push_back(m_by_key[j].second);
            groups.push_back(std::move(group));
        }
        k = end;
    }
    return groups;
}

std::vector<std::string> PartialPlan::renamed_partials() const {
    std::vector<std::string> out;
    for (const auto& [slot, name] : m_renamed)
        out.push_back(name);
    return out;
}

std::uint64_t usable_partial_size(const fs::path& partial, std::uint64_t listed_size) {
    const platform::FileInfo info = platform::file_info(partial);
    return info.plain && info.size <= listed_size ? info.size : 0;
}

namespace {

fs::path record_path(const fs::path& game_dir) {
    return game_dir / path_from_utf8(record_name);
}

// Calls `each` with every line of the game folder's record of partials that
// could be a partial inside the game folder; other lines are ignored, so an
// edited record cannot reach anything else. Read line by line: the record of a
// large install that was cut short is never held whole.
template <class Each>
void for_each_recorded(const fs::path& game_dir, Each each, std::uint64_t limit = UINT64_MAX) {
    const fs::path path = record_path(game_dir);
    const platform::FileInfo info = platform::file_info(path);
    if (!info.plain || info.size > max_record_bytes)
        return;
    std::ifstream in(platform::stream_path(path), std::ios::binary);
    std::string line;
    for (std::uint64_t read = 0; read < limit && std::getline(in, line); read += line.size() + 1) {
        if (is_valid_utf8(line) && is_safe_manifest_path(line) && partial_stem(line))
            each(std::string_view(line));
    }
}

void write_record(const fs::path& game_dir, const std::string& text) {
    const fs::path path = record_path(game_dir);
    if (text.empty()) {
        // A write killed before its rename leaves the temporary file too.
        fs::path temp = path;
        temp += ".tmp";
        for (const fs::path& p : {path, temp}) {
            if (platform::file_info(p).kind == platform::FileKind::Regular)
                (void)platform::remove_file(p);
        }
        return;
    }
    // Without the record the partials of this run are only found while they are listed.
    (void)write_file_atomic(path, text);
}

// Partials of listed entries, by name, in the folders that hold listed files.
void scan_listed_folders(const fs::path& game_dir, const std::vector<ManifestEntry>& entries,
                         const PartialPlan& plan, std::vector<std::string>& out) {
    std::unordered_set<std::string_view> folders;
    for (const auto& e : entries) {
        std::size_t slash = std::string_view(e.path).rfind('/');
        folders.insert(std::string_view(e.path).substr(0, slash == std::string_view::npos ? 0 : slash));
    }
    for (std::string_view folder : folders) {
        // A folder that cannot be read holds no partial the run could use.
        (void)platform::for_each_in_folder(game_dir / path_from_utf8(folder), [&](const fs::path& name) {
            if (!path_is_unicode(name))
                return;
            std::string relative = join(folder, path_to_text(name));
            if (partial_stem(relative) && !plan.owners_of(relative).empty())
                out.push_back(std::move(relative));
        });
    }
}

// Whether `partial` (found as `info`) is the partial of an entry still to be
// fetched, and fits it.
bool is_needed(const platform::FileInfo& info, std::string_view partial,
               const std::vector<ManifestEntry>& entries, const PartialPlan& plan,
               const std::vector<char>& needed) {
    if (!info.plain || info.size == 0)
        return false;
    const std::uint64_t key = name_key(partial);
    for (std::size_t owner : plan.owners_of(partial)) {
        if (needed[owner] && name_key(plan.partial_of(owner)) == key)
            return info.size <= entries[owner].size;
    }
    return false;
}

}  // namespace

void remove_unneeded_partials(const fs::path& game_dir, const std::vector<ManifestEntry>& entries,
                              const PartialPlan& plan, const std::vector<char>& needed,
                              std::uint64_t record_read_limit) {
    std::vector<std::string> candidates = plan.renamed_partials();
    scan_listed_folders(game_dir, entries, plan, candidates);

    // A partial met twice (listed and recorded) is looked at twice; only what
    // stays needs to be unique.
    std::unordered_set<std::uint64_t> kept_keys;
    std::string kept;
    auto consider = [&](std::string_view partial) {
        const fs::path path = game_dir / path_from_utf8(partial);
        const platform::FileInfo info = platform::file_info(path);
        if (info.kind == platform::FileKind::Missing || plan.is_listed(partial))
            return;
        if (is_needed(info, partial, entries, plan, needed)) {
            if (kept_keys.insert(name_key(partial)).second)
                kept.append(partial).push_back('\n');
        } else if (info.kind == platform::FileKind::Regular || info.kind == platform::FileKind::Link) {
            (void)platform::remove_file(path);  // a link goes, never what it points to
        }
    };
    for_each_recorded(game_dir, consider, record_read_limit);
    for (const std::string& partial : candidates)
        consider(partial);
    write_record(game_dir, kept);
}

std::uint64_t record_partials(const fs::path& game_dir, const PartialPlan& plan,
                              const std::vector<std::size_t>& selected) {
    // Written piece by piece: a fresh install records one line per file.
    const fs::path path = record_path(game_dir);
    fs::path temp = path;
    temp += ".tmp";
    DownloadSink out{std::string(record_name)};
    if (!out.open_new(temp))
        return UINT64_MAX;  // without the record the partials of this run are only found while they are
                            // listed
    bool written = true;
    auto line = [&](std::string_view partial) { written = written && out.write(partial) && out.write("\n"); };
    // Earlier lines stay as they are; a partial recorded again costs one line.
    for_each_recorded(game_dir, line);
    const std::uint64_t ours_from = out.size();
    // Entries of one file share a partial: it is recorded once.
    std::unordered_set<std::uint64_t> shared_slots;
    for (std::size_t entry : selected) {
        if (!plan.shares_slot(entry) || shared_slots.insert(plan.slot_of(entry)).second)
            line(plan.partial_of(entry));
    }
    if (written && out.close() && DownloadSink::put_in_place(temp, path))
        return ours_from;
    remove_quietly(temp);
    return UINT64_MAX;
}

}  // namespace core
