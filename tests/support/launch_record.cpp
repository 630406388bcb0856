/*
 * Finds the record_args helper and reads the NUL-terminated records that started helpers write,
 * waiting until the record file appears.
 */
#include "support/launch_record.hpp"

#include "support/eventually.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace testsupport {

std::filesystem::path record_args_program() {
    return helper_program("record_args");
}

std::vector<std::string> record_entries(const std::string& text) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    // Splits at each NUL, and text after the last NUL is dropped: "a\0b\0" gives {"a", "b"}, and
    // text with no NUL gives no entries.
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        entries.push_back(text.substr(start, end - start));
    return entries;
}

std::optional<std::vector<std::string>> wait_for_record(const std::filesystem::path& file,
                                                        std::chrono::milliseconds timeout) {
    // Checks every 10 ms whether the file exists, until the timeout.
    if (!eventually([&] { return std::filesystem::exists(file); }, timeout, std::chrono::milliseconds(10)))
        return std::nullopt;
    return record_entries(read_file(file));
}

}  // namespace testsupport
