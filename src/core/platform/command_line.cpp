#include "core/platform/command_line.hpp"

namespace core {

Result<void> check_process_arguments(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].find('\0') == std::string::npos)
            continue;
        // Arguments come as switch and value; a value is named by its switch.
        const bool is_value = i > 0 && !args[i - 1].empty() && args[i - 1].front() == '-' &&
                              args[i - 1].find('\0') == std::string::npos;
        std::string name = is_value ? "the value of " + args[i - 1] : "argument " + std::to_string(i + 1);
        return fail(LauncherError::io(name + " contains a NUL character"));
    }
    return {};
}

std::string quote_windows_argument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
        return std::string(arg);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Backslashes before a quote are doubled, and the quote itself escaped.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    // Backslashes before the closing quote are doubled so that they stay literal.
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string build_windows_command_line(std::string_view program, const std::vector<std::string>& args) {
    std::string line = quote_windows_argument(program);
    for (const auto& arg : args) {
        line += ' ';
        line += quote_windows_argument(arg);
    }
    return line;
}

}  // namespace core
