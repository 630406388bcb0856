/*
 * Makes a folder this process cannot write into, chosen at construction. On Windows it uses the
 * twin folders named by two environment variables. For a non-root user it removes write
 * permission, and for root it makes a read-only bind mount. `fill` writes the contents through
 * m_writable before the folder becomes read-only. m_unavailable holds the reason when no such
 * folder can be made.
 */
#include "support/read_only_folder.hpp"

#include <cstdlib>
#include <random>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace testsupport {

namespace fs = std::filesystem;

namespace {

#ifndef _WIN32
int run_quietly(const std::string& command) {
    // The command's output is discarded; only its exit status reaches the caller.
    return std::system((command + " >/dev/null 2>&1").c_str());
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";  // temporary folders hold no quotes
}
#endif

}  // namespace

ReadOnlyFolder::ReadOnlyFolder(const std::function<void(const fs::path&)>& fill) {
#ifdef _WIN32
    const wchar_t* writable = ::_wgetenv(L"QV_WRITABLE_TWIN");
    const wchar_t* read_only = ::_wgetenv(L"QV_READ_ONLY_TWIN");
    if (!writable || !read_only || !*writable || !*read_only) {
        m_unavailable = "no read-only folder: scripts/test-windows.sh mounts one when run as root";
        return;
    }
    // A random name keeps separate tests' folders apart inside the shared twin pair.
    const std::string name = "folder-" + std::to_string(std::random_device{}());
    m_writable = fs::path(writable) / name;
    m_path = fs::path(read_only) / name;
    fs::create_directories(m_writable);
    if (fill)
        fill(m_writable);
#else
    m_writable = m_temp / "contents";
    fs::create_directories(m_writable);
    if (fill)
        fill(m_writable);
    if (::geteuid() != 0) {
        // Read and execute only, so the owner can list and read the folder but not create or
        // remove anything in it.
        fs::permissions(m_writable, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
        m_path = m_writable;
        return;
    }
    m_path = m_temp / "read-only";
    fs::create_directories(m_path);
    // The bind mount and the read-only remount are two steps. m_mounted records the first, so the
    // destructor unmounts whenever a mount exists.
    m_mounted = run_quietly("mount --bind " + quoted(m_writable) + " " + quoted(m_path)) == 0;
    if (!m_mounted || run_quietly("mount -o remount,ro,bind " + quoted(m_path)) != 0)
        m_unavailable = "root, but a read-only bind mount cannot be made here";
#endif
}

ReadOnlyFolder::~ReadOnlyFolder() {
#ifdef _WIN32
    std::error_code ec;
    fs::remove_all(m_writable, ec);
#else
    if (m_mounted)
        run_quietly("umount " + quoted(m_path));
#endif
}

}  // namespace testsupport
