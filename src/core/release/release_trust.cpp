/*
 * Keeps the per-key memory behind rollback and freeze protection. admit_release takes a loaded
 * ReleaseState and a verified manifest claim and returns either the next state or a refusal.
 * render_release_state and parse_release_state turn that state into a small text file and back.
 * load_release_state and save_release_state read and write that file, and do nothing for an empty
 * path.
 */
#include "core/release/release_trust.hpp"

#include <algorithm>
#include <ctime>

#include "core/base/text.hpp"
#include "core/platform/file_io.hpp"

namespace core {

namespace {

constexpr std::string_view state_header = "# signed releases accepted by this launcher; safe to delete\n";

LauncherError refused(std::string reason) {
    return signature_refused("manifest.gz", std::move(reason));
}

// The words of one line, split at single spaces.
std::vector<std::string_view> words(std::string_view line) {
    // Splits at single spaces only, so a double space gives an empty word and the line then fails
    // the field checks in parse_release_state.
    std::vector<std::string_view> out;
    while (!line.empty()) {
        std::size_t space = line.find(' ');
        out.push_back(line.substr(0, space));
        line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    }
    return out;
}

}  // namespace

std::string utc_time_text(std::uint64_t unix_seconds) {
    const auto t = static_cast<std::time_t>(std::min<std::uint64_t>(unix_seconds, 253402300799ull));
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

Result<ReleaseState> admit_release(const ReleaseState& state, const SignedManifest& release,
                                   std::uint64_t clock) {
    // The clock never counts below the stored floor. With floor 1000, clock 900 and expires 950,
    // now is 1000, so the release is refused as expired and the reason explains the clock.
    const std::uint64_t now = std::max(clock, state.time_floor);
    if (release.expires <= now) {
        std::string reason = "expired: its signature was valid until " + utc_time_text(release.expires);
        if (clock < state.time_floor)
            reason += " (this computer's clock says " + utc_time_text(clock) +
                      ", but a release was already accepted at " + utc_time_text(state.time_floor) + ")";
        return fail(refused(std::move(reason)));
    }
    auto known = state.keys.find(release.key_id);
    if (known != state.keys.end()) {
        const KeyRecord& record = known->second;
        // These checks apply only to keys seen before. An equal seq with the same digest is
        // accepted again, as when the same manifest is fetched twice.
        if (release.seq < record.seq)
            return fail(refused("rolled back: release " + std::to_string(release.seq) +
                                " is older than release " + std::to_string(record.seq) +
                                " already installed from key " + release.key_id));
        if (release.seq == record.seq && release.digest != record.digest)
            return fail(refused("release " + std::to_string(release.seq) + " of key " + release.key_id +
                                " was already accepted with other contents"));
    }
    // The input state is left untouched; the caller decides whether to save the returned one.
    ReleaseState next = state;
    next.keys[release.key_id] = KeyRecord{release.seq, release.digest};
    next.time_floor = now;
    return next;
}

std::string render_release_state(const ReleaseState& state) {
    std::string text(state_header);
    text += "time " + std::to_string(state.time_floor) + "\n";
    // std::map iterates in key-id order, so the same state always renders the same text.
    for (const auto& [id, record] : state.keys)
        text += "key " + id + " " + std::to_string(record.seq) + " " + record.digest + "\n";
    return text;
}

ReleaseState parse_release_state(std::string_view text) {
    ReleaseState state;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = std::min(text.find('\n', pos), text.size());
        auto w = words(text.substr(pos, end - pos));
        pos = end + 1;
        if (w.size() == 2 && w[0] == "time") {
            if (auto t = parse_u64(w[1]))
                state.time_floor = *t;
        } else if (w.size() == 4 && w[0] == "key" && w[1].size() == 16 && w[3].size() == 128) {
            if (auto seq = parse_u64(w[2]))
                state.keys[std::string(w[1])] = KeyRecord{*seq, std::string(w[3])};
        }
    }
    return state;
}

ReleaseState load_release_state(const std::filesystem::path& path) {
    if (path.empty())
        return {};
    auto text = read_file_text(path);
    return text ? parse_release_state(*text) : ReleaseState{};
}

Result<void> save_release_state(const ReleaseState& state, const std::filesystem::path& path) {
    if (path.empty())
        return {};
    return write_file_atomic(path, render_release_state(state));
}

}  // namespace core
