// Checks that only mean something on Windows: real child processes started
// with CreateProcessW, UTF-16 paths outside ASCII, the executable's resources
// and the self-update of a running executable. Built for Windows only.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <aclapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/platform/acl_windows.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/sha256.hpp"
#include "core/release/build_identity.hpp"
#include "core/settings/config.hpp"
#include "core/update/update.hpp"
#include "support/launch_record.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
using testsupport::lines_of;
using testsupport::read_file;
using testsupport::record_args_program;
using testsupport::Reply;
using testsupport::TempDir;
using testsupport::TestServer;
using testsupport::wait_for_record;
using testsupport::write_file;

namespace {

// "Jörg's Spiele/Игра": Latin-1, Cyrillic, an apostrophe and a space, none of
// which the ANSI code page of most systems can hold all at once.
const fs::path unicode_folder = fs::path(L"J\u00f6rg's Spiele") / L"\u0418\u0433\u0440\u0430";

std::string utf8(const fs::path& path) {
    const auto text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// One string of the executable's version record, in the language block it declares.
std::string version_string(const std::vector<char>& block, const wchar_t* name) {
    struct Translation {
        WORD language, code_page;
    }* translation = nullptr;
    UINT size = 0;
    if (!::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                          &size) ||
        size < sizeof(Translation))
        return "<no translation>";
    wchar_t query[128];
    std::swprintf(query, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation->language,
                  translation->code_page, name);
    wchar_t* value = nullptr;
    if (!::VerQueryValueW(block.data(), query, reinterpret_cast<void**>(&value), &size) || !value)
        return "<missing>";
    return utf8(fs::path(std::wstring(value)));
}

}  // namespace

// CreateProcessW with the launcher's quoting, read back by a real child through
// the system's CommandLineToArgvW: a quoting fault would split, join or alter
// arguments here.
TEST(WindowsProcess, ARealChildReadsEveryArgumentBackUnchanged) {
    const std::vector<std::string> hostile{
        "",
        "plain",
        "with space",
        "  leading and trailing  ",
        "tab\there",
        "\"",
        "say \"hi\"",
        "a\\\" -x",
        "trailing\\",
        "C:\\Program Files\\",
        "\\\\server\\share\\",
        "back\\\\\"quote",
        "\" & calc.exe & \"",
        "%PATH% ^& | < > !x!",
        "\xc3\xbcmlaut und \xc3\x9f \xe2\x80\x94 \xd0\xb4\xd0\xbe\xd0\xbc",
        "last one \\\\\\",
    };
    TempDir temp;
    const fs::path folder = temp.path() / unicode_folder;
    fs::create_directories(folder);
    const fs::path child = folder / "tho_client.exe";
    fs::copy_file(record_args_program(), child);

    auto pid = core::platform::start_process(child, hostile, folder);
    ASSERT_TRUE(pid) << pid.error().display();
    auto record = wait_for_record(folder / "launch-record");
    ASSERT_TRUE(record) << "the child never wrote its record";
    ASSERT_EQ(record->size(), 3 + hostile.size());
    EXPECT_EQ((*record)[0], "pid=" + std::to_string(*pid));
    EXPECT_EQ((*record)[1], "cwd=" + utf8(fs::canonical(folder)));
    EXPECT_EQ(std::vector<std::string>(record->begin() + 3, record->end()), hostile);
}

// Settings and game files under a folder whose name the ANSI code page cannot
// hold: any narrow-string path on the way would lose characters.
TEST(WindowsPaths, SettingsAndGameFilesUnderAUnicodeFolder) {
    TempDir temp;
    const fs::path base = temp.path() / unicode_folder;
    fs::create_directories(base);
    const fs::path config_path = base / core::config_file_name;

    core::LauncherConfig config;
    config.game_dir = base / L"\u0421\u043f\u0438\u043b";  // "Спил"
    config.saved_username = "J\xc3\xb6rg";
    ASSERT_TRUE(core::save_config(config, config_path));
    EXPECT_EQ(core::load_config(config_path), config);
    EXPECT_NE(read_file(config_path).find("\xd0\xa1\xd0\xbf\xd0\xb8\xd0\xbb"), std::string::npos)
        << "the game folder is stored as UTF-8";

    fs::create_directories(config.game_dir);
    write_file(config.game_dir / L"d\u00e4ten.bin", "abc");
    EXPECT_EQ(core::sha256_file_hex(config.game_dir / L"d\u00e4ten.bin").value(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(core::resolve_game_dir(L"\u0421\u043f\u0438\u043b", base), config.game_dir);
}

namespace {

// The process's user's SID, from its token.
std::vector<unsigned char> token_user() {
    HANDLE token = nullptr;
    std::vector<unsigned char> user(256);
    DWORD size = 0;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        ::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size);
        ::CloseHandle(token);
    }
    return user;
}

// Whether `acl` holds exactly one entry, allowing access to the process's user.
::testing::AssertionResult grants_current_user_alone(PACL acl) {
    if (!acl)
        return ::testing::AssertionFailure() << "no list at all grants everyone";
    if (acl->AceCount != 1)
        return ::testing::AssertionFailure() << acl->AceCount << " entries";
    void* ace = nullptr;
    if (!::GetAce(acl, 0, &ace))
        return ::testing::AssertionFailure() << "unreadable entry";
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE)
        return ::testing::AssertionFailure() << "entry type " << int(allowed->Header.AceType);
    auto user = token_user();
    if (!::EqualSid(reinterpret_cast<PSID>(&allowed->SidStart),
                    reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid))
        return ::testing::AssertionFailure() << "the entry names another account";
    return ::testing::AssertionSuccess();
}

}  // namespace

// The list the settings file gets: one allow entry for the user, nobody else.
TEST(WindowsSettings, OwnerOnlyListNamesTheCurrentUserAlone) {
    auto acl = core::platform::current_user_only_acl();
    ASSERT_TRUE(acl) << acl.error().display();
    EXPECT_TRUE(grants_current_user_alone(reinterpret_cast<PACL>(acl->data())));
}

// The saved token must not be readable through the folder's inherited access
// list: the settings file carries a protected list naming the user alone.
TEST(WindowsSettings, FileAccessListGrantsTheCurrentUserAlone) {
    TempDir temp;
    const fs::path config_path = temp.path() / core::config_file_name;
    core::LauncherConfig config;
    config.saved_token = "secret";
    ASSERT_TRUE(core::save_config(config, config_path));
    ASSERT_TRUE(core::save_config(config, config_path)) << "replacing the file keeps working";
    EXPECT_EQ(core::load_config(config_path).saved_token, "secret") << "the user still reads it";
    if (testsupport::running_under_wine())
        GTEST_SKIP() << "Wine keeps no file access lists: it answers with one made from the Unix mode";

    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW(config_path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, &dacl, nullptr, &descriptor),
              ERROR_SUCCESS);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "nothing inherited from the folder";
    EXPECT_TRUE(grants_current_user_alone(dacl));
    ::LocalFree(descriptor);
}

// The real executable in a Unicode folder: its base directory is found through
// the wide module path, its settings file is read from there, and its output is
// seen through a redirected standard output although it is a windowed program.
TEST(WindowsLauncher, CheckOnlyFromAUnicodeFolderReadsTheSettingsBesideIt) {
    TestServer server;
    server.on(
        "GET", "/api/v1/status",
        Reply{.body = R"({"status":"online","version":"9.9.9","players_online":3,"uptime_secs":1,)"
                      R"("game_host":"g","game_port":1,"chat_host":"c","chat_port":2,"instance_id":"i",)"
                      R"("manifest_files":7,"manifest_bytes":1,"credits":"c"})"});
    TempDir temp;
    const fs::path base = temp.path() / unicode_folder;
    fs::create_directories(base);
    const fs::path exe = base / "Quorvale-Launcher.exe";
    fs::copy_file(testsupport::launcher_executable(), exe);
    write_file(base / core::config_file_name, "server_url = \"" + server.base_url() + "\"\n");

    auto version = testsupport::run_program(exe, {"--version"});
    EXPECT_EQ(version.exit_status, 0);
    // One line, the bare version first: scripts that read the first word keep working.
    EXPECT_EQ(lines_of(version.out), std::vector<std::string>{core::version_text(core::built_in_identity())})
        << version.out;
    EXPECT_EQ(version.out.rfind("0.2.0 (build ", 0), 0u) << version.out;

    auto report = testsupport::run_program(exe, {"--check-only"}, {}, temp.path());
    EXPECT_EQ(report.exit_status, 0) << report.err;
    const auto lines = lines_of(report.out);
    ASSERT_EQ(lines.size(), 6u) << report.out;
    EXPECT_EQ(lines[0], "Quorvale Launcher v0.2.0");
    EXPECT_EQ(lines[1], "Server URL : " + server.base_url());
    EXPECT_NE(lines[2].find(utf8(base)), std::string::npos) << lines[2];
    EXPECT_EQ(lines[5], "Server OK  : 9.9.9 | players=3 | manifest_files=7");
}

// The version record that Explorer shows, read back through the system.
TEST(WindowsLauncher, CarriesItsVersionRecord) {
    const fs::path exe = testsupport::launcher_executable();
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(exe.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version resource";
    std::vector<char> block(size);
    ASSERT_TRUE(::GetFileVersionInfoW(exe.c_str(), 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_size = 0;
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00000002u);  // 0.2
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000000u);  // .0.0
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00000002u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00000000u);

    const struct {
        const wchar_t* name;
        const char* value;
    } fields[] = {
        {L"FileVersion", "0.2.0.0"},
        {L"ProductVersion", "0.2.0.0"},
        {L"CompanyName",
         "Quorvale (Non-Commercial Fan Project; Credits to Vantorri GmbH; Not affiliated with Vantorri GmbH "
         "or "
         "Keldmark dev team)"},
        {L"FileDescription", "Quorvale Auto-Updating Standalone Launcher"},
        {L"ProductName", "Quorvale Launcher"},
        {L"OriginalFilename", "Quorvale-Launcher.exe"},
    };
    for (const auto& field : fields) {
        SCOPED_TRACE(utf8(fs::path(field.name)));
        EXPECT_EQ(version_string(block, field.name), field.value);
    }

    // The icon group and the manifest are resources too.
    HMODULE image = ::LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(image, nullptr);
    EXPECT_NE(::FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)), nullptr) << "icon group";
    HRSRC manifest = ::FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(manifest, nullptr) << "manifest";
    const std::string xml(static_cast<const char*>(::LockResource(::LoadResource(image, manifest))),
                          ::SizeofResource(image, manifest));
    ::FreeLibrary(image);
    // Paths past 260 characters where the system allows them; no folder
    // virtualisation, so a folder that cannot be written says so.
    EXPECT_NE(xml.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true"
                       "</longPathAware>"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<requestedExecutionLevel level=\"asInvoker\""), std::string::npos) << xml;
    // Generated from the project's version like the version record; a placeholder
    // left in it would make Windows refuse to start the program.
    EXPECT_NE(xml.find("name=\"Quorvale.Launcher\" version=\"0.2.0.0\""), std::string::npos) << xml;
}

// The self-update while the executable it replaces is running: Windows lets a
// running image be renamed but not overwritten or deleted, which is why the
// update renames it to "{name}.old" first.
TEST(WindowsSelfUpdate, ReplacesTheRunningExecutable) {
    const std::string probe_bytes = read_file(testsupport::helper_program("update_probe"));
    ASSERT_FALSE(probe_bytes.empty());
    const std::string second_build = probe_bytes + "\nsecond build marker\n";
    TestServer server;
    server.on("GET", "/download/Quorvale-Launcher.exe",
              Reply{.body = second_build,
                    .content_type = "application/octet-stream",
                    .headers = {{"x-launcher-sha256", core::sha256_hex(second_build)}}});

    TempDir temp;
    const fs::path folder = temp.path() / unicode_folder;
    fs::create_directories(folder);
    const fs::path exe = folder / "Quorvale-Launcher.exe";
    fs::copy_file(testsupport::helper_program("update_probe"), exe);

    // Both the running build and the restarted one wait for this file.
    const fs::path release = temp / "release";
    ::SetEnvironmentVariableW(L"QV_PROBE_HOLD", release.c_str());
    auto first = core::platform::start_process(exe, {}, folder);
    ::SetEnvironmentVariableW(L"QV_PROBE_HOLD", nullptr);
    ASSERT_TRUE(first) << first.error().display();
    HANDLE running = ::OpenProcess(SYNCHRONIZE, FALSE, *first);
    ASSERT_NE(running, nullptr);
    ASSERT_TRUE(wait_for_record(folder / "probe-record")) << "the first build never started";
    fs::remove(folder / "probe-record");
    ASSERT_EQ(::WaitForSingleObject(running, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "it must still run";

    core::UpdateProgress progress;
    ::SetEnvironmentVariableW(L"QV_PROBE_HOLD", release.c_str());
    auto outcome = core::run_self_update(server.base_url(), exe, core::sha256_hex(second_build),
                                         {"--game-dir", "spiel"}, progress);
    ::SetEnvironmentVariableW(L"QV_PROBE_HOLD", nullptr);
    ASSERT_TRUE(outcome.applied) << outcome.error_text;
    EXPECT_EQ(read_file(exe), second_build);

    auto record = wait_for_record(folder / "probe-record");
    write_file(release, "");
    ASSERT_TRUE(record) << "the new build never started";
    ASSERT_GE(record->size(), 5u);
    EXPECT_EQ((*record)[0], "exe=" + exe.string());
    EXPECT_EQ((*record)[3], "new=gone");
    EXPECT_EQ((*record)[4], "--after-update");
    // Whether the new build could already delete the old one depends on the old
    // process having ended; Windows refuses while it runs, Wine may not.
    std::cout << "old build at the new build's start: " << (*record)[2] << "\n";

    EXPECT_EQ(::WaitForSingleObject(running, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    ::CloseHandle(running);
    core::clean_previous_binary(exe, true);
    EXPECT_FALSE(fs::exists(core::old_binary_path(exe)));
}

namespace {

// A handle that lets others read the file but not delete or rename it, as a
// virus scanner or a running game holds its files.
struct HeldFile {
    HANDLE handle;
    explicit HeldFile(const fs::path& path)
        : handle(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~HeldFile() { release(); }
    void release() {
        if (handle != INVALID_HANDLE_VALUE)
            ::CloseHandle(std::exchange(handle, INVALID_HANDLE_VALUE));
    }
};

}  // namespace

// A game file held for a moment is replaced once it is let go; one held for
// good fails after the retries with a message that names it; a read-only one
// is replaced.
TEST(WindowsReplace, HeldAndReadOnlyGameFiles) {
    TempDir dir;
    const fs::path target = dir / "client.exe";
    write_file(target, "old");
    write_file(dir / "new1", "new one");
    {
        HeldFile held(target);
        ASSERT_NE(held.handle, INVALID_HANDLE_VALUE);
        std::thread letting_go([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            held.release();
        });
        auto replaced = core::platform::rename_replace(dir / "new1", target);
        letting_go.join();
        ASSERT_TRUE(replaced) << replaced.error().display();
        EXPECT_EQ(read_file(target), "new one");
    }
    write_file(dir / "new2", "new two");
    {
        HeldFile held(target);
        auto refused = core::platform::rename_replace(dir / "new2", target);
        ASSERT_FALSE(refused);
        const std::string text = refused.error().display();
        // Windows (and Wine) deny access to a target open without delete sharing.
        EXPECT_NE(text.find(utf8(target) + " could not be replaced ("), std::string::npos) << text;
        EXPECT_NE(text.find("close the game and try again"), std::string::npos) << text;
        EXPECT_EQ(read_file(target), "new one");
    }
    ASSERT_TRUE(::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
    auto replaced = core::platform::rename_replace(dir / "new2", target);
    ASSERT_TRUE(replaced) << replaced.error().display();
    EXPECT_EQ(read_file(target), "new two");
}
