// A disk that fills up while files download, on a small tmpfs mounted for the
// test (root only; skipped with a message where mounting is not allowed).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "core/base/text.hpp"
#include "core/platform/sha256.hpp"
#include "core/server/server_resources.hpp"
#include "core/sync/run_sync.hpp"
#include "core/sync/verify_and_download.hpp"
#include "core/update/update.hpp"
#include "support/content.hpp"
#include "support/fault_injection.hpp"
#include "support/gzip.hpp"
#include "support/hostile_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::LauncherError;
using core::SyncPhase;
using testsupport::content;
using testsupport::RecordedRequest;
using testsupport::Reply;

namespace {

// A tmpfs of `megabytes` at a fresh folder, unmounted at the end whatever happens.
class SmallDisk {
  public:
    // m_dir is declared before m_path, so it exists when m_path is built from it. A failed mount
    // keeps its reason for the skip message.
    explicit SmallDisk(unsigned megabytes) : m_path(m_dir / "disk") {
        fs::create_directories(m_path);
        // For example, 28 megabytes gives the options "size=28m", which caps the tmpfs.
        const std::string options = "size=" + std::to_string(megabytes) + "m";
        if (::mount("tmpfs", m_path.c_str(), "tmpfs", 0, options.c_str()) == 0)
            m_mounted = true;
        else
            m_error = std::strerror(errno);
    }
    // The unmount runs here, before m_dir is destroyed, so the folder is removed only after the
    // tmpfs is gone. If the tmpfs is busy, a lazy detach is used instead.
    ~SmallDisk() {
        if (m_mounted && ::umount(m_path.c_str()) != 0)
            ::umount2(m_path.c_str(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    const std::string& error() const { return m_error; }
    const fs::path& path() const { return m_path; }

  private:
    testsupport::TempDir m_dir;
    fs::path m_path;
    bool m_mounted = false;
    std::string m_error;
};

// Writes `path` until the disk refuses another byte; returns the bytes written.
std::uint64_t fill(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return 0;
    std::uint64_t total = 0;
    std::vector<char> block(1 << 20, 'f');
    // Block sizes fall from 1 MiB to 64 KiB, 4 KiB, 256, 16 and 1 byte. Each size is written until
    // refused, so the disk fills to its last byte.
    for (std::size_t size = block.size(); size > 0; size /= 16) {
        for (;;) {
            ssize_t n = ::write(fd, block.data(), size);
            // Both a failed write (-1, as with ENOSPC) and a write of nothing move on to the next
            // smaller size.
            if (n <= 0)
                break;
            total += static_cast<std::uint64_t>(n);
        }
    }
    ::close(fd);
    return total;
}

}  // namespace

TEST(FullDisk, ADiskFillingUpDuringDownloadsFailsCleanlyAndTheRunAfterFreeingSpaceCompletes) {
    // Room for the files and the engine's free-space reserve, so the run starts
    // and the disk fills up only once the downloads are under way.
    SmallDisk disk(28);
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (" << disk.error() << "); the full-disk test needs root";
    const fs::path game = disk.path() / "game";
    const fs::path filler = disk.path() / "filler";

    // A good file of the previous version that a new one is to replace.
    const std::string old_big = content(1'500'000, 1);
    // A good old copy of big.pak already exists, so the test can check that a failed download
    // never replaces it with part of the new one.
    testsupport::write_file(game / "data/big.pak", old_big);
    const std::map<std::string, std::string> files = {{"data/big.pak", content(3'000'000, 2)},
                                                      {"data/other.pak", content(2'000'000, 3)},
                                                      {"client.dll", content(1'000'000, 4)},
                                                      {"small.txt", "small"}};
    std::string manifest;
    for (const auto& [path, bytes] : files)
        manifest += core::sha256_hex(bytes) + " " + std::to_string(bytes.size()) + " 0 " + path + "\n";

    testsupport::TestServer server;
    server.on("GET", "/api/v1/manifest.gz", Reply{.body = testsupport::gzip(manifest)});
    // File requests may run on several threads. call_once writes the filler on the first request
    // only, and the mutex-guarded flag keeps the handler from filling while the second run goes
    // on.
    std::once_flag filled;
    bool fill_disk = true;
    std::mutex mutex;
    server.on_prefix("GET", "/api/v1/files/", [&](const RecordedRequest& r) {
        {
            std::lock_guard lock(mutex);
            // Another program takes the rest of the disk as the first download begins.
            if (fill_disk)
                std::call_once(filled, [&] { fill(filler); });
        }
        for (const auto& [path, bytes] : files)
            if (r.path == "/api/v1/files/" + core::percent_encode_path(path)) {
                Reply reply = testsupport::file_range_reply(bytes, r);
                // Small chunks with pauses keep each transfer going for a while, so downloads are
                // under way when the disk fills.
                reply.chunk = 64 * 1024;
                reply.chunk_pause = 1ms;
                return reply;
            }
        return Reply{.status = 404};
    });

    // Each run gets a fresh progress and cancel flag. progress is taken by reference so the test
    // can read the last run's progress afterwards.
    auto run = [&](std::shared_ptr<core::SyncProgress>& progress) {
        progress = std::make_shared<core::SyncProgress>();
        progress->phase = SyncPhase::FetchingManifest;
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        return core::run_sync(server.base_url(), game, "2", progress, cancel, core::sync_task_workers,
                              {.connect = 5s, .total = 30s, .stall = 10s});
    };
    // Any name containing ".part" or ending in ".tmp" counts as a leftover, listed relative to
    // game.
    auto partials = [&] {
        std::vector<std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(game))
            if (entry.path().filename().string().find(".part") != std::string::npos ||
                entry.path().extension() == ".tmp")
                out.push_back(entry.path().lexically_relative(game).generic_string());
        return out;
    };

    std::shared_ptr<core::SyncProgress> progress;
    auto full = run(progress);
    ASSERT_FALSE(full.result) << "the run succeeded although the disk was full";
    const LauncherError& error = full.result.error();
    EXPECT_TRUE(error.is<LauncherError::Io>()) << error.display();
    // The error must carry the system's own no-space text, so the real reason reaches the user.
    EXPECT_NE(error.display().find(std::strerror(ENOSPC)), std::string::npos) << error.display();
    EXPECT_EQ(progress->phase.load(), SyncPhase::Failed);
    EXPECT_EQ(progress->last_error(), error.display());
    // No partial file took the place of a good one, and none is left.
    for (const auto& [path, bytes] : files) {
        const fs::path local = game / core::path_from_utf8(path);
        // A missing file is allowed. A present one must be wholly new, or for big.pak wholly old,
        // never a mix.
        if (!fs::exists(local))
            continue;
        const std::string now = testsupport::read_file(local);
        EXPECT_TRUE(now == bytes || (path == "data/big.pak" && now == old_big)) << path;
    }
    EXPECT_TRUE(fs::exists(game / "data/big.pak"));
    EXPECT_EQ(partials(), std::vector<std::string>{});
    // A failed run must not record any installed version.
    EXPECT_FALSE(fs::exists(game / ".veyl_version"));

    // Space freed: the next run completes.
    {
        std::lock_guard lock(mutex);
        // The flag is cleared under the same mutex the handler holds, so a late request cannot
        // fill the disk again.
        fill_disk = false;
    }
    fs::remove(filler);
    auto freed = run(progress);
    ASSERT_TRUE(freed.result) << freed.result.error().display();
    for (const auto& [path, bytes] : files)
        EXPECT_EQ(testsupport::read_file(game / core::path_from_utf8(path)), bytes) << path;
    EXPECT_EQ(partials(), std::vector<std::string>{});
    EXPECT_EQ(core::read_installed_version(game), "2");
}

// Catches a self-update that a server without end can use to fill the disk and
// that leaves its partial "{name}.new" taking the space.
TEST(FullDisk, AnEndlessLauncherBuildOnASmallVolumeFailsAndLeavesNoPartial) {
    // On the 16 MB volume, the endless chunked body must end in an Io error once writes fail.
    SmallDisk disk(16);
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (" << disk.error() << "); the full-disk test needs root";
    const fs::path exe = disk.path() / "Quorvale-Launcher";
    testsupport::write_file(exe,
                            "\x7f"
                            "ELF running build");
    // The piece is 65536 bytes: the same four leading bytes as the running build, then 65532 'x'.
    const std::string piece =
        "\x7f"
        "ELF" +
        std::string((1 << 16) - 4, 'x');
    std::ostringstream unit;
    // This is one chunk of chunked encoding: the size in hex ("10000"), CRLF, the data, CRLF. The
    // server repeats it without end.
    unit << std::hex << piece.size() << "\r\n" << piece << "\r\n";
    testsupport::EndlessServer endless(
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
        unit.str());
    auto client = core::ApiClient::create(endless.base_url());
    core::UpdateProgress progress;
    // The 64-character digest has the length of a SHA-256 hex string. The failure expected is the
    // full disk's Io error.
    auto swapped = core::download_and_swap_from({endless.base_url()}, client, exe, std::string(64, 'a'),
                                                progress, {}, core::ReleaseTrust{});
    ASSERT_FALSE(swapped);
    EXPECT_TRUE(swapped.error().is<LauncherError::Io>()) << swapped.error().display();
    // The partial download must have been removed, not left taking up the space.
    EXPECT_FALSE(fs::exists(core::new_binary_path(exe)));
    EXPECT_EQ(testsupport::read_file(exe),
              "\x7f"
              "ELF running build");
    // 64u << 20 is 64 MiB, four times the volume. Sending more than that would mean the download
    // kept reading after its writes failed.
    EXPECT_LT(endless.unit_bytes_sent(), 64u << 20) << "the download went on after the disk was full";
}
