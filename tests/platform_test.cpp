/*
 * Tests the platform layer: Windows command-line quoting, starting and waiting for processes,
 * tracking a child, paths and pids, renames, the per-folder instance lock, the OS description,
 * and, off Windows, opening a folder. Most process tests start a helper that writes a
 * launch-record file in its working folder. wait_for_record polls for that file and returns its
 * lines: pid, cwd, the count of stray descriptors, then each argument. Environment and PATH
 * changes are made just before a start and undone right after, so only the started child sees
 * them.
 */
#include "core/platform/platform.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <thread>

#include "core/platform/command_line.hpp"
#include "support/environment.hpp"
#include "support/eventually.hpp"
#include "support/launch_record.hpp"
#include "support/msvcrt_split.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using testsupport::record_args_program;
using testsupport::split_like_msvcrt;
using testsupport::TempDir;
using testsupport::wait_for_record;

// Each argument goes through build_windows_command_line and comes back through a splitter with the
// Microsoft C runtime's rules. Both the count and the bytes must match. The list covers empty
// strings, whitespace, quotes, runs of backslashes before a quote and at the end, shell
// metacharacters and non-ASCII text.
TEST(WindowsCommandLine, TheRuntimeReadsEveryArgumentBackUnchanged) {
    const std::vector<std::string> hostile{
        "",
        "plain",
        "with space",
        "  leading and trailing  ",
        "tab\there",
        "new\nline",
        "vertical\vtab",
        "\"",
        "\"\"",
        "say \"hi\"",
        "a\" -x",
        "a\\\" -x",
        "trailing\\",
        "trailing two\\\\",
        "C:\\Program Files\\",
        "\\\\server\\share\\",
        "back\\slash",
        "back\\\\\"quote",
        "\\\"",
        "\\",
        "\" & calc.exe & \"",
        "%PATH% ^& | < > !x!",
        "ümlaut und ß — дом",
        "-sid",
        "last one \\\\\\",
    };
    // Each alone, and all on one line, so that no argument bleeds into the next.
    for (const auto& arg : hostile) {
        SCOPED_TRACE("argument [" + arg + "]");
        const std::string line =
            core::build_windows_command_line("C:\\Games\\My Game\\tho_client.exe", {arg});
        const auto argv = split_like_msvcrt(line);
        ASSERT_EQ(argv.size(), 2u) << line;
        EXPECT_EQ(argv[0], "C:\\Games\\My Game\\tho_client.exe");
        EXPECT_EQ(argv[1], arg) << line;
    }
    // All arguments on one line check the boundaries too: a quote or backslash that ends one
    // argument must not merge it with the next.
    const std::string line = core::build_windows_command_line("C:\\Launcher\\Quorvale-Launcher.exe", hostile);
    auto argv = split_like_msvcrt(line);
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv[0], "C:\\Launcher\\Quorvale-Launcher.exe");
    argv.erase(argv.begin());
    EXPECT_EQ(argv, hostile) << line;
}

// Quotes are added only when needed. Without spaces or quotes, backslashes stay as they are. An
// empty argument becomes "". For a b\, the trailing backslash is doubled inside the quotes so that
// it does not escape the closing quote.
TEST(WindowsCommandLine, SimpleArgumentsStayUnquoted) {
    EXPECT_EQ(core::quote_windows_argument("-standalone"), "-standalone");
    EXPECT_EQ(core::quote_windows_argument("10.0.0.5:7001"), "10.0.0.5:7001");
    EXPECT_EQ(core::quote_windows_argument("C:\\dir\\"), "C:\\dir\\");
    EXPECT_EQ(core::quote_windows_argument(""), "\"\"");
    EXPECT_EQ(core::quote_windows_argument("a b\\"), "\"a b\\\\\"");
}

TEST(StartProcess, RelativeProgramInAnotherFolderWithOnlyStandardStreams) {
    TempDir temp;
    const fs::path folder = temp / "work dir";
    fs::create_directories(folder);
#ifdef _WIN32
    // An inheritable handle, as a library might leave open; the child is told
    // its value so that it can look whether it got it.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // An inheritable file handle stands for one left open elsewhere in the process.
    // QV_PROBE_HANDLES passes its value to the child, which reports whether it received it.
    HANDLE stray = ::CreateFileW((temp / "stray").c_str(), GENERIC_WRITE, 0, &inherit, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(stray, INVALID_HANDLE_VALUE);
    ::SetEnvironmentVariableW(L"QV_PROBE_HANDLES",
                              std::to_wstring(reinterpret_cast<std::uintptr_t>(stray)).c_str());
#else
    // A descriptor without close-on-exec, as a library might leave open.
    const int stray = ::open((temp / "stray").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(stray, 0);
#endif
    // The program is named relative to our working directory, not the child's.
    const fs::path relative = fs::relative(record_args_program(), fs::current_path());
    ASSERT_TRUE(relative.is_relative());
    // The empty third argument must arrive as its own argument and not vanish.
    auto pid = core::platform::start_process(relative, {"one", "two words", ""}, folder);
#ifdef _WIN32
    ::SetEnvironmentVariableW(L"QV_PROBE_HANDLES", nullptr);
    ::CloseHandle(stray);
#else
    ::close(stray);
#endif
    // The variable is cleared and the stray handle closed before this ASSERT, which returns early
    // on failure and would otherwise skip that cleanup.
    ASSERT_TRUE(pid) << pid.error().display();
    auto record = wait_for_record(folder / "launch-record");
    ASSERT_TRUE(record);
    // Six lines: pid, cwd and fds, then the three arguments.
    ASSERT_EQ(record->size(), 6u);
    EXPECT_EQ((*record)[0], "pid=" + std::to_string(*pid));
    // Both sides are compared in canonical form, so a differently spelled path to the same folder
    // still matches.
    EXPECT_EQ((*record)[1], "cwd=" + fs::canonical(folder).string());
#ifdef _WIN32
    // Wine hands a child every inheritable handle whatever list it is given:
    // only Windows itself can show that the stray handle stays behind.
    if (!testsupport::running_under_wine())
#endif
        EXPECT_EQ((*record)[2], "fds=0");
    // fds=0 means nothing beyond the standard streams reached the child, so the stray descriptor
    // or handle was not inherited.
    EXPECT_EQ(std::vector<std::string>(record->begin() + 3, record->end()),
              (std::vector<std::string>{"one", "two words", ""}));
}

// The new build waits for the one that started it: until it ends, and no
// longer than it is told while it runs.
TEST(WaitForProcessExit, EndsWhenTheProcessDoesOrAtTheLimit) {
    TempDir temp;
    auto pid = core::platform::start_process(record_args_program(), {}, temp.path());
    ASSERT_TRUE(pid) << pid.error().display();
    // The helper exits by itself once it has written its record, so the wait must end well before
    // the 20-second limit.
    EXPECT_TRUE(core::platform::wait_for_process_exit(*pid, std::chrono::seconds(20)));
    EXPECT_TRUE(wait_for_record(temp / "launch-record"));

    const auto before = std::chrono::steady_clock::now();
    // This process cannot end while it waits on itself, so the call must run to its limit and
    // return false.
    EXPECT_FALSE(core::platform::wait_for_process_exit(core::platform::current_process_id(),
                                                       std::chrono::milliseconds(300)));
    // Allows 10 ms of slack below the 300 ms limit.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(290));
}

// A started process is known to run until it ends; copies share what is
// known, and no process at all never runs.
TEST(ChildProcess, RunsUntilItEnds) {
    TempDir temp;
    // The probe runs from a copy inside the temporary folder.
    const fs::path program = temp / testsupport::helper_program("update_probe").filename().string();
    fs::copy_file(testsupport::helper_program("update_probe"), program);
    // QV_PROBE_HOLD is set only for the start, telling the probe to wait until the release file
    // exists; the test creates that file later.
    testsupport::set_environment("QV_PROBE_HOLD", temp / "release");
    auto child = core::platform::start_child_process(program, {}, temp.path());
    testsupport::set_environment("QV_PROBE_HOLD", "");
    ASSERT_TRUE(child) << child.error().display();
    ASSERT_TRUE(wait_for_record(temp / "probe-record")) << "the child never started";
    EXPECT_NE(child->pid(), 0u);
    EXPECT_TRUE(child->running());
    // The copy and the original must agree on whether the process still runs.
    const core::platform::ChildProcess copy = *child;
    EXPECT_TRUE(copy.running());

    testsupport::write_file(temp / "release", "");
    // Once the copy sees the end, the original must see it too, since copies share what is known
    // about the process.
    EXPECT_TRUE(testsupport::eventually([&] { return !copy.running(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(child->running());
    // A default-constructed ChildProcess has no process and never counts as running.
    EXPECT_FALSE(core::platform::ChildProcess{}.running());
}

TEST(StartProcess, FailuresAreIoErrors) {
    TempDir temp;
    // A missing program and a missing working folder both fail as Io errors.
    auto missing = core::platform::start_process(temp / "nothing", {}, temp.path());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is<core::LauncherError::Io>());
    auto bad_dir = core::platform::start_process(record_args_program(), {}, temp / "no such folder");
    ASSERT_FALSE(bad_dir);
    EXPECT_TRUE(bad_dir.error().is<core::LauncherError::Io>());
}

// A NUL anywhere is refused with a message naming where it is. A switch's value is named by its
// switch, and other arguments by their 1-based position.
TEST(StartProcess, ANulAnywhereIsRefusedBeforeAnythingStarts) {
    TempDir temp;
    struct Case {
        const char* name;
        fs::path program;
        std::vector<std::string> args;
        std::string error;
        fs::path working_dir = {};  // the temporary folder when empty
    } cases[] = {
        {"value of a switch",
         record_args_program(),
         {"--server", std::string("http://a\0b", 10), "--x"},
         "io error: the value of --server contains a NUL character"},
        {"argument without a switch",
         record_args_program(),
         {"one", std::string("t\0wo", 4)},
         "io error: argument 2 contains a NUL character"},
        {"program path",
         fs::path(record_args_program().native() + fs::path::string_type{fs::path::value_type(0), 'x'}),
         {},
         "io error: the program path contains a NUL character"},
        // Cut at the NUL, the folder would be the temporary one, where the record shows up.
        {"working folder",
         record_args_program(),
         {},
         "io error: the working folder contains a NUL character",
         fs::path(temp.path().native() + fs::path::string_type{fs::path::value_type(0), 'x'})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pid = core::platform::start_process(c.program, c.args,
                                                 c.working_dir.empty() ? temp.path() : c.working_dir);
        ASSERT_FALSE(pid) << "started as pid " << *pid;
        EXPECT_EQ(pid.error().display(), c.error);
    }
    // The pause gives any wrongly started child time to write its record; no record means no case
    // started anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(temp / "launch-record"));
}

TEST(Platform, ExecutablePathAndProcessId) {
    // The filename and pid must match the C runtime's view of this test binary, and the path must
    // be absolute.
    auto exe = core::platform::current_executable_path();
    ASSERT_TRUE(exe);
#ifdef _WIN32
    EXPECT_EQ(exe->filename(), "platform_test.exe");
    EXPECT_EQ(core::platform::current_process_id(), static_cast<std::uint32_t>(::_getpid()));
#else
    EXPECT_EQ(exe->filename(), "platform_test");
    EXPECT_EQ(core::platform::current_process_id(), static_cast<std::uint32_t>(::getpid()));
#endif
    EXPECT_TRUE(exe->is_absolute());
}

TEST(Platform, RenameReplacesTheTarget) {
    TempDir temp;
    testsupport::write_file(temp / "a", "new");
    testsupport::write_file(temp / "b", "old");
    // The existing b is replaced and a is gone, so renaming a again fails as an Io error.
    ASSERT_TRUE(core::platform::rename_replace(temp / "a", temp / "b"));
    EXPECT_EQ(testsupport::read_file(temp / "b"), "new");
    EXPECT_FALSE(fs::exists(temp / "a"));
    auto missing = core::platform::rename_replace(temp / "a", temp / "c");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is<core::LauncherError::Io>());
}

// The lock is the folder's: a second claim on it is refused until the first
// holder lets go, and another folder's launcher is not held up.
TEST(InstanceLock, OneLauncherPerFolder) {
    TempDir temp, other;
    // Claiming returns success even when another holder has the lock; only held() tells the two
    // apart.
    auto first = core::platform::claim_instance_lock(temp.path());
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE(first->held());
    auto second = core::platform::claim_instance_lock(temp.path());
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_FALSE(second->held());
    auto elsewhere = core::platform::claim_instance_lock(other.path());
    ASSERT_TRUE(elsewhere);
    EXPECT_TRUE(elsewhere->held());

    *first = core::platform::InstanceLock{};
    auto after = core::platform::claim_instance_lock(temp.path());
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->held());
}

TEST(Platform, OsDescriptionNamesTheSystem) {
    const std::string text = core::platform::os_description();
#ifdef _WIN32
    // rfind with position 0 tests only the start of the text, so this is a prefix check.
    EXPECT_EQ(text.rfind("Windows ", 0), 0u) << text;
#else
    EXPECT_EQ(text.rfind("Linux ", 0), 0u) << text;
#endif
}

#ifndef _WIN32
// The opener is looked up on PATH (never in the working folder) and gets the
// folder as its one argument: a name a shell would split stays one argument.
TEST(OpenFolder, StartsTheDesktopsOpenerWithTheFolderAsItsOnlyArgument) {
    TempDir dir;
    fs::create_directories(dir / "bin");
    // The record helper, copied in as xdg-open, stands in for the desktop opener.
    fs::copy_file(record_args_program(), dir / "bin" / "xdg-open");
    // The folder name holds shell syntax; if a shell ever ran it, a file named pwned would appear.
    const fs::path folder = dir / "logs; touch pwned $(id)";
    fs::create_directories(folder);
    const char* old_path = std::getenv("PATH");
    const std::string saved = old_path ? old_path : "";
    ::setenv("PATH", (":" + (dir / "bin").string()).c_str(), 1);
    auto shown = core::platform::open_folder(folder);
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(shown) << shown.error().display();
    auto record = wait_for_record(folder / "launch-record");
    ASSERT_TRUE(record) << "the opener never ran";
    ASSERT_EQ(record->size(), 4u);
    // The fourth record line, the opener's only argument, must be the folder path exactly.
    EXPECT_EQ((*record)[3], folder.string());
    EXPECT_FALSE(fs::exists(folder / "pwned"));
}

TEST(OpenFolder, RefusesWhatIsNotAFolderAndSaysWhenNoOpenerIsFound) {
    TempDir dir;
    testsupport::write_file(dir / "file", "x");
    // A regular file is refused, and the error says it is not a folder.
    auto not_folder = core::platform::open_folder(dir / "file");
    ASSERT_FALSE(not_folder);
    EXPECT_NE(not_folder.error().display().find("not a folder"), std::string::npos)
        << not_folder.error().display();

    const char* old_path = std::getenv("PATH");
    const std::string saved = old_path ? old_path : "";
    ::setenv("PATH", (dir / "empty-bin").string().c_str(), 1);
    auto no_opener = core::platform::open_folder(dir.path());
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(no_opener);
    EXPECT_NE(no_opener.error().display().find("xdg-open was not found"), std::string::npos)
        << no_opener.error().display();
}
#endif
