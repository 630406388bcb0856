/*
 * Holds the checks and the path rewriting that the POSIX and Windows platform code share, as plain
 * functions with no shared state. check_start_request runs the argument check first, then the NUL
 * checks on the program and the working folder. extended_length_path is text work only: it returns
 * already-prefixed, device and non-absolute paths untouched, and chooses a drive or UNC prefix for
 * the rest. It then normalises the rest through resolved_segments, trims the last segment and
 * joins the segments with backslashes. long_path and stream_path pass a path's native text to it
 * on Windows, and start_process keeps only the child's pid.
 */
#include "core/platform/common.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "core/base/text.hpp"
#include "core/platform/command_line.hpp"
#include "core/platform/platform.hpp"

namespace core::platform {

bool contains_nul(const std::filesystem::path& path) {
    // The zero is of the native character type, so this checks char text on POSIX and wchar_t text
    // on Windows.
    return path.native().find(std::filesystem::path::value_type{}) !=
           std::filesystem::path::string_type::npos;
}

Result<void> check_start_request(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const std::filesystem::path& working_dir) {
    // The arguments are checked first, so when several checks fail, the reported error is the one
    // that names the argument.
    if (auto checked = check_process_arguments(args); !checked)
        return fail(checked.error());
    if (contains_nul(program))
        return fail(LauncherError::io("the program path contains a NUL character"));
    if (contains_nul(working_dir))
        return fail(LauncherError::io("the working folder contains a NUL character"));
    return {};
}

namespace {

bool is_separator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

bool is_drive_letter(wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

// The segments of `rest` as the system resolves them; `kept` leading ones
// (a share's server and name) are never removed by "..".
std::vector<std::wstring_view> resolved_segments(std::wstring_view rest, std::size_t kept) {
    // Example, with kept 0: "a\.\b\..\c." gives "a" then "c". The "." is skipped, ".." pops "b",
    // and "c." loses its period.
    std::vector<std::wstring_view> segments;
    while (!rest.empty()) {
        std::size_t end = 0;
        while (end < rest.size() && !is_separator(rest[end]))
            ++end;
        std::wstring_view segment = rest.substr(0, end);
        // When no separator is left, end equals the size, and the min keeps the removal within the
        // view.
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (segment.empty() || segment == L".")
            continue;
        if (segment == L"..") {
            // With kept 2, "srv\share\..\x" keeps "srv" and "share", so ".." cannot climb above
            // the share.
            if (segments.size() > kept)
                segments.pop_back();
            continue;
        }
        // "name." is "name"; three or more dots make a name of their own.
        if (segment.size() >= 2 && segment.back() == L'.' && segment[segment.size() - 2] != L'.')
            segment.remove_suffix(1);
        segments.push_back(segment);
    }
    return segments;
}

}  // namespace

std::wstring extended_length_path(std::wstring_view path) {
    // Every early return hands back this copy of the input.
    const std::wstring unchanged(path);
    // "\\?\" and "\\.\" (also with "/"), and the NT form "\??\".
    if (path.size() >= 4 && ((is_separator(path[0]) && is_separator(path[1]) &&
                              (path[2] == L'?' || path[2] == L'.') && is_separator(path[3])) ||
                             path.substr(0, 4) == L"\\??\\"))
        return unchanged;
    std::wstring prefix;
    std::wstring_view rest;
    std::size_t kept = 0;
    // Example: "C:/games/x" gets the prefix "\\?\C:\" and the rest "games/x", which ends as
    // "\\?\C:\games\x".
    if (path.size() >= 3 && is_drive_letter(path[0]) && path[1] == L':' && is_separator(path[2])) {
        prefix = L"\\\\?\\" + std::wstring(path.substr(0, 2)) + L"\\";
        rest = path.substr(3);
    } else if (path.size() >= 3 && is_separator(path[0]) && is_separator(path[1]) && !is_separator(path[2])) {
        // Example: "\\srv\share\a" gets the rest "srv\share\a", and its first two segments are
        // protected.
        prefix = L"\\\\?\\UNC\\";
        rest = path.substr(2);
        kept = 2;
    } else {
        // This covers a relative path, "C:x", a rooted "\x", and three leading separators.
        return unchanged;
    }
    // The flag is taken before the segments lose their separators; an empty rest, as in "C:\",
    // counts as no trailing separator.
    const bool trailing_separator = is_separator(rest.empty() ? L'\0' : rest.back());
    std::vector<std::wstring_view> segments = resolved_segments(rest, kept);
    if (segments.size() < kept)
        return unchanged;  // "\\server" without a share names no folder
    // At the end of a path the system drops every trailing period and space.
    if (!trailing_separator && segments.size() > kept) {
        // This is a reference, so the trim changes the stored view. For example, "b. ." arrives as
        // "b. " and ends as "b"; a segment made only of dots and spaces is dropped.
        std::wstring_view& last = segments.back();
        while (!last.empty() && (last.back() == L'.' || last.back() == L' '))
            last.remove_suffix(1);
        if (last.empty())
            segments.pop_back();
    }
    std::wstring out = prefix;
    for (std::size_t i = 0; i < segments.size(); ++i)
        out.append(i ? L"\\" : L"").append(segments[i]);
    // With no segments, as for "C:\", the prefix's own backslash ends the path.
    if (trailing_separator && !segments.empty())
        out += L'\\';
    return out;
}

std::filesystem::path stream_path(const std::filesystem::path& path) {
#ifdef _WIN32
    return std::filesystem::path(long_path(path));
#else
    return path;
#endif
}

#ifdef _WIN32
std::wstring long_path(const std::filesystem::path& path) {
    return extended_length_path(path.native());
}
#endif

Result<std::uint32_t> start_process(const std::filesystem::path& program,
                                    const std::vector<std::string>& args,
                                    const std::filesystem::path& working_dir) {
    // A failed start passes its error through unchanged; on success only the child's pid is
    // returned.
    return start_child_process(program, args, working_dir).transform([](const ChildProcess& child) {
        return child.pid();
    });
}

Result<std::filesystem::path> existing_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
    if (ec)
        return fail(LauncherError::io(ec));
    // is_directory follows links and gives false on any error, so a missing path is also reported
    // as "not a folder".
    if (!std::filesystem::is_directory(absolute, ec))
        return fail(LauncherError::io("not a folder: " + path_to_text(absolute)));
    return absolute;
}

}  // namespace core::platform
