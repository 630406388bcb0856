/*
 * Applies the argv split described in the header to a std::string. `at` reads past the end as NUL,
 * so every lookahead stays in bounds.
 */
#include "support/msvcrt_split.hpp"

namespace testsupport {

std::vector<std::string> split_like_msvcrt(const std::string& line) {
    std::vector<std::string> argv;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) { return i < line.size() ? line[i] : '\0'; };

    std::string program;
    // A quoted program name takes everything up to the closing quote, backslashes included.
    if (at(p) == '"') {
        ++p;
        while (at(p) != '\0' && at(p) != '"')
            program += line[p++];
        if (at(p) == '"')
            ++p;
    } else {
        while (at(p) != '\0' && at(p) != ' ' && at(p) != '\t')
            program += line[p++];
    }
    argv.push_back(program);

    for (;;) {
        while (at(p) == ' ' || at(p) == '\t')
            ++p;
        if (at(p) == '\0')
            break;
        std::string arg;
        bool in_quotes = false;
        for (;;) {
            bool copy = true;
            std::size_t slashes = 0;
            while (at(p) == '\\') {
                ++p;
                ++slashes;
            }
            if (at(p) == '"') {
                // Even count: two backslashes and a quote give one backslash and toggle quoting.
                // Odd count: three backslashes and a quote give one backslash, and the quote is
                // copied because copy stays true.
                if (slashes % 2 == 0) {
                    // Inside quotes, "" skips the first quote and copies the second, and quoting
                    // stays on.
                    if (in_quotes && at(p + 1) == '"') {
                        ++p;
                    } else {
                        copy = false;
                        in_quotes = !in_quotes;
                    }
                }
                slashes /= 2;
            }
            // Backslashes are appended before the end check, so backslashes before a blank or the
            // end are kept.
            arg.append(slashes, '\\');
            if (at(p) == '\0' || (!in_quotes && (at(p) == ' ' || at(p) == '\t')))
                break;
            if (copy)
                arg += line[p];
            ++p;
        }
        argv.push_back(arg);
    }
    return argv;
}

}  // namespace testsupport
