// The Windows command line: split by the C runtime's rules, it gives back the
// program and every argument unchanged. Arguments with a NUL byte are refused
// before any line is built.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/platform/command_line.hpp"
#include "fuzz_check.hpp"
#include "support/msvcrt_split.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::string program = input.ConsumeRandomLengthString(64);
    std::vector<std::string> args;
    while (input.remaining_bytes() > 0 && args.size() < 32)
        args.push_back(input.ConsumeRandomLengthString(64));

    bool has_nul = false;
    for (const auto& arg : args)
        has_nul = has_nul || arg.find('\0') != std::string::npos;
    FUZZ_CHECK(core::check_process_arguments(args).has_value() == !has_nul);
    if (has_nul)
        return 0;

    // The program name is read with no escapes at all: a quote cannot stand in
    // it, and backslashes before its closing quote would be read doubled. A
    // Windows file name has neither (no '"', and an executable's path does not
    // end in a separator), so such names are left out here.
    if (program.find_first_of(std::string("\"\0", 2)) != std::string::npos ||
        (!program.empty() && program.back() == '\\'))
        program = "client.exe";

    const std::string line = core::build_windows_command_line(program, args);
    std::vector<std::string> expected{program};
    expected.insert(expected.end(), args.begin(), args.end());
    FUZZ_CHECK(testsupport::split_like_msvcrt(line) == expected);
    return 0;
}
