#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "refserver/passwords.hpp"

namespace refserver {

struct ServerSettings {
    std::string address = "127.0.0.1";
    int port = 8080;  // 0 picks a free port
    std::filesystem::path database = "refserver-data/accounts.sqlite3";
    std::filesystem::path game_dir = "game";
    std::optional<std::filesystem::path> news_file;
    // The Windows build (/download/Quorvale-Launcher.exe) and the Linux one
    // (/download/Quorvale-Launcher-linux-x86_64); "{file}.minisig" beside each
    // is its signature.
    std::optional<std::filesystem::path> launcher_file;
    std::optional<std::filesystem::path> launcher_linux_file;
    // A manifest made beforehand (`qv-refserver manifest`), served instead of one
    // built from the game folder, so that the operator can sign it offline. Its
    // signature "{file}.minisig" is served when present.
    std::optional<std::filesystem::path> manifest_file;
    // Reported as the game version; absent means one derived from the manifest,
    // which changes whenever the file set does.
    std::optional<std::string> game_version;
    std::string game_host = "127.0.0.1";
    std::uint16_t game_port = 7001;
    std::string chat_host = "127.0.0.1";
    std::uint16_t chat_port = 7002;
    std::string instance_id = "quorvale-ref-1";
    std::string credits = "Quorvale reference server";
    std::vector<std::string> launch_args;
    std::optional<std::filesystem::path> tls_cert;
    std::optional<std::filesystem::path> tls_key;
    std::uint32_t pbkdf2_iterations = default_pbkdf2_iterations;
    // How old the last scan of the game folder may be before a request rescans
    // it; zero rescans on every request that needs the manifest.
    std::chrono::milliseconds rescan_interval{2000};
    // A player counts as online this long after receiving a game session.
    std::chrono::seconds online_window{300};
    bool log_requests = false;
    // A token is refused this long after the sign-in that issued it.
    std::chrono::seconds token_lifetime{30 * 24 * 3600};
    std::size_t tokens_per_account = 10;
    std::size_t sessions_per_account = 20;
    // Failed sign-ins allowed per account and per client address within the window.
    std::size_t sign_in_failures_per_account = 10;
    std::size_t sign_in_failures_per_address = 50;
    std::chrono::seconds sign_in_window{300};
    // Per request, kept-alive ones included: header lines after the request
    // line, and bytes from the request line to the blank line that ends the
    // headers. Real clients send a few dozen lines and a few KiB.
    std::size_t max_header_lines = 100;
    std::size_t max_header_bytes = 64 * 1024;
    // Behind a front server on the same machine every request comes from
    // loopback: take the client address from X-Forwarded-For, but only from a
    // loopback peer.
    bool trust_forwarded_for = false;
    // Listed files at least this large get a chunk index ("{path}.cdx"), made on first request.
    std::uint64_t chunk_index_min_size = 64ull << 20;
};

}  // namespace refserver
