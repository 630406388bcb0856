/*
 * Makes and removes uniquely named scratch folders under the system temporary folder, and reads
 * and writes whole files in binary. The constructor claims a fresh folder name, and the destructor
 * restores owner permissions throughout the tree before deleting it, passing an error code to each
 * filesystem call so that cleanup failures are ignored rather than thrown.
 */
#include "support/temp_dir.hpp"

#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (int i = 0; i < 100; ++i) {
        // The random number keeps separate test processes apart, and the static counter keeps
        // TempDirs in one process apart, e.g. "qv-test-<random>-0", then "-1".
        auto candidate = base / ("qv-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
        // create_directory returns false when the name already exists, so a clash just tries
        // another name, up to 100 times.
        if (std::filesystem::create_directory(candidate)) {
            m_path = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restore permissions that a test may have taken away, so removal succeeds.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // perm_options::add keeps the existing bits and only grants the owner's.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(m_path, ec);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    // Missing parent folders are created, so a test can write "a/b/c.bin" into an empty tree.
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    // trunc replaces earlier content, and binary mode keeps bytes such as "\n" unchanged on
    // Windows.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    // Reads to the end in binary, so the string holds exactly the bytes on disk.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace testsupport
