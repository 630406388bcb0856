/*
 * Parses the command line into one of four subcommands with CLI11 and runs it. serve starts the
 * server and blocks until stopped; manifest writes a gzip manifest and optionally chunk indexes;
 * publish stages, switches or rolls back a release; sample-game fills a folder with test data.
 * Each subcommand's options are bound into local variables before parsing and read only after it.
 * Exit status is 0 on success, 1 on a failed action, 2 on a usage error and 3 when publish waits
 * for a signature.
 */
#include "refserver/cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>

#include "core/base/text.hpp"
#include "core/platform/file_io.hpp"
#include "core/platform/platform.hpp"
#include "core/sync/chunk_index.hpp"
#include "refserver/chunk_indexes.hpp"
#include "refserver/manifest.hpp"
#include "refserver/publish.hpp"
#include "refserver/sample_game.hpp"
#include "refserver/server.hpp"

#ifndef _WIN32
#include <pthread.h>
#include <csignal>
#endif

namespace refserver {

namespace fs = std::filesystem;

namespace {

// Raw option values as CLI11 fills them; an empty string means the option was not given. serve
// converts them into ServerSettings, so the ports are int here for range checking and are narrowed
// only afterwards.
struct ServeOptions {
    ServerSettings settings;
    std::string data_dir = "refserver-data";
    std::string database;
    std::string game_dir;
    std::string news_file;
    std::string launcher_file;
    std::string launcher_linux_file;
    std::string manifest_file;
    std::string game_version;
    std::string tls_cert;
    std::string tls_key;
    int port = 8080;
    int game_port = 7001;
    int chat_port = 7002;
    double rescan_secs = 2.0;
    double token_days = 30;
    bool no_request_log = false;
};

// Options bound straight into o.settings keep whatever value the settings already hold unless
// given. capture_default_str shows that value in the help.
void add_serve_options(CLI::App& cmd, ServeOptions& o) {
    cmd.add_option("--address", o.settings.address, "Address to listen on")->capture_default_str();
    // Only the listening port may be 0; the game and chat ports are checked from 1.
    cmd.add_option("--port", o.port, "Port to listen on; 0 picks a free one")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    cmd.add_option("--data-dir", o.data_dir, "Folder for the account database")->capture_default_str();
    cmd.add_option("--database", o.database, "Account database file (default: DATA_DIR/accounts.sqlite3)");
    cmd.add_option("--game-dir", o.game_dir, "Game folder whose files are published")->required();
    cmd.add_option("--news", o.news_file, "JSON file with the news items");
    cmd.add_option("--launcher", o.launcher_file,
                   "Windows launcher build offered for self-update at /download/Quorvale-Launcher.exe "
                   "(FILE.minisig beside it is its signature)");
    cmd.add_option("--launcher-linux", o.launcher_linux_file,
                   "Linux launcher build offered at /download/Quorvale-Launcher-linux-x86_64 "
                   "(FILE.minisig beside it is its signature)");
    cmd.add_option("--manifest", o.manifest_file,
                   "Prebuilt manifest.gz to serve instead of one built from the game folder "
                   "(FILE.minisig beside it is its signature)");
    cmd.add_option("--game-version", o.game_version,
                   "Game version to report (default: derived from the manifest)");
    cmd.add_option("--game-host", o.settings.game_host, "Game server host handed to clients")
        ->capture_default_str();
    cmd.add_option("--game-port", o.game_port, "Game server port")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    cmd.add_option("--chat-host", o.settings.chat_host, "Chat server host")->capture_default_str();
    cmd.add_option("--chat-port", o.chat_port, "Chat server port")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    cmd.add_option("--instance-id", o.settings.instance_id, "Server instance identifier")
        ->capture_default_str();
    cmd.add_option("--credits", o.settings.credits, "Credits text for status and news")
        ->capture_default_str();
    cmd.add_option("--launch-arg", o.settings.launch_args,
                   "Extra client argument proposed with each game session")
        ->take_all();
    cmd.add_option("--tls-cert", o.tls_cert, "PEM certificate (chain) for HTTPS");
    cmd.add_option("--tls-key", o.tls_key, "PEM private key for HTTPS");
    cmd.add_option("--pbkdf2-iterations", o.settings.pbkdf2_iterations,
                   "PBKDF2 iterations for new password hashes")
        ->check(CLI::Range(1000u, 100'000'000u))
        ->capture_default_str();
    cmd.add_option("--rescan-secs", o.rescan_secs,
                   "How often the game folder is checked for changes; 0: every request")
        ->check(CLI::Range(0.0, 86400.0))
        ->capture_default_str();
    cmd.add_option("--token-days", o.token_days, "Days a sign-in token stays valid")
        ->check(CLI::Range(0.001, 3650.0))
        ->capture_default_str();
    cmd.add_flag("--trust-forwarded-for", o.settings.trust_forwarded_for,
                 "Take the client address from X-Forwarded-For when the peer is a loopback address "
                 "(a front server on this machine)");
    cmd.add_flag("--no-request-log", o.no_request_log, "Do not log requests on standard error");
}

// Turns the raw options into ServerSettings, starts the server and blocks until it ends.
int serve(ServeOptions& o) {
    ServerSettings& s = o.settings;
    s.port = o.port;
    // These casts keep every value, since CLI::Range already limited both ports to 1..65535.
    s.game_port = static_cast<std::uint16_t>(o.game_port);
    s.chat_port = static_cast<std::uint16_t>(o.chat_port);
    // Without --database the file goes into the data folder, e.g.
    // 'refserver-data/accounts.sqlite3'.
    s.database = o.database.empty() ? fs::path(o.data_dir) / "accounts.sqlite3" : fs::path(o.database);
    s.game_dir = o.game_dir;
    if (!o.news_file.empty())
        s.news_file = fs::path(o.news_file);
    if (!o.launcher_file.empty())
        s.launcher_file = fs::path(o.launcher_file);
    if (!o.launcher_linux_file.empty())
        s.launcher_linux_file = fs::path(o.launcher_linux_file);
    if (!o.manifest_file.empty())
        s.manifest_file = fs::path(o.manifest_file);
    if (!o.game_version.empty())
        s.game_version = o.game_version;
    if (!o.tls_cert.empty())
        s.tls_cert = fs::path(o.tls_cert);
    if (!o.tls_key.empty())
        s.tls_key = fs::path(o.tls_key);
    // Seconds to milliseconds, rounded: 2.0 becomes 2000 ms, and 0.0004 rounds to 0.
    s.rescan_interval =
        std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(o.rescan_secs * 1000)));
    s.log_requests = !o.no_request_log;
    // llround rounds to whole seconds and the floor keeps at least 1. Example: 30 days give
    // 2,592,000 s, and the minimum of 0.001 days gives 86 s.
    s.token_lifetime = std::chrono::seconds(std::max<std::int64_t>(1, std::llround(o.token_days * 86400)));

#ifndef _WIN32
    // Block the stop signals before any server thread exists, so that only the
    // main thread receives them, in sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Every thread the server creates from here on inherits this mask. Set later, a worker could
    // receive the signal, and its default action would end the process without stop().
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
#endif
    auto server = RefServer::start(s);
    if (!server) {
        std::cerr << "qv-refserver: " << server.error() << "\n";
        return 1;
    }
    std::cout << "listening on " << (*server)->base_url() << std::endl;
#ifndef _WIN32
    int signal_number = 0;
    // Returns once SIGINT or SIGTERM is pending. The signal is consumed here, so no handler is
    // installed.
    sigwait(&stop_signals, &signal_number);
    std::cerr << "qv-refserver: stopping\n";
    (*server)->stop();
#else
    (*server)->wait();
#endif
    return 0;
}

// Entries that manifest_of_folder leaves out are printed as warnings and do not fail the command.
// The manifest is written before any chunk index, so a failing index gives status 1 with the
// manifest already in place.
int write_manifest(const std::string& folder, const std::string& output, bool chunk_index) {
    std::vector<std::string> skipped;
    auto manifest = manifest_of_folder(fs::path(folder), skipped);
    if (!manifest) {
        std::cerr << "qv-refserver: " << manifest.error() << "\n";
        return 1;
    }
    for (const std::string& line : skipped)
        std::cerr << "qv-refserver: left out of the manifest: " << line << "\n";
    auto written = core::write_file_atomic(fs::path(output), manifest->gzip);
    if (!written) {
        std::cerr << "qv-refserver: cannot write " << output << ": " << written.error().display() << "\n";
        return 1;
    }
    std::cout << "wrote " << output << ": " << manifest->files.size() << " files, " << manifest->total_bytes
              << " bytes, version " << manifest->version << "\n";
    if (!chunk_index)
        return 0;
    // core::delta_min_file_size sets which files get an index; smaller ones are skipped.
    auto indexes = write_chunk_indexes(fs::path(folder), *manifest, core::delta_min_file_size);
    if (!indexes) {
        std::cerr << "qv-refserver: " << indexes.error() << "\n";
        return 1;
    }
    std::cout << "wrote " << *indexes << " chunk indexes ({path}.cdx) beside the files\n";
    return 0;
}

// Without --client, the program is looked for beside this executable.
int sample_game(const std::string& folder, double size_mb, const std::string& client_option) {
    fs::path client = client_option;
    if (client.empty()) {
        auto exe = core::platform::current_executable_path();
        if (!exe) {
            std::cerr << "qv-refserver: cannot find the sample client; pass --client\n";
            return 1;
        }
        client = exe->parent_path() / "tho_client.exe";
    }
    // MiB to bytes, rounded: 0.5 gives 524,288.
    auto total = static_cast<std::uint64_t>(std::llround(size_mb * 1048576.0));
    auto summary = write_sample_game(fs::path(folder), total, client);
    if (!summary) {
        std::cerr << "qv-refserver: " << summary.error() << "\n";
        return 1;
    }
    std::cout << "wrote " << summary->files << " files, " << summary->bytes << " bytes to " << folder << "\n";
    return 0;
}

// publish has two positional slots whose meaning depends on --rollback. publish() checks the
// combination after parsing.
struct PublishOptions {
    // RELEASE_DIR SERVED_ROOT; with --rollback only SERVED_ROOT, in the first.
    std::string first;
    std::string second;
    std::vector<std::string> public_keys;
    std::string signature;
    std::uint32_t valid_days = 30;
    bool rollback = false;
};

// Exit status 3: staged, waiting for the operator's signature.
constexpr int waiting_for_signature = 3;

// allow_extra_args(false) makes each --public-key take one value, so several keys need the option
// repeated.
CLI::App* add_publish_command(CLI::App& app, PublishOptions& o) {
    CLI::App* cmd = app.add_subcommand(
        "publish",
        "Stage a release folder in the served root, check the operator's signature of its manifest and "
        "switch the served release to it (or, with --rollback SERVED_ROOT, back to the previous one)");
    cmd->add_option("release-dir", o.first, "Release folder (with --rollback: the served root)")->required();
    cmd->add_option("served-root", o.second, "Served root: the folder nginx and serve publish from");
    cmd->add_option("--public-key", o.public_keys,
                    "minisign .pub file of a key the launcher trusts; repeat for more")
        ->allow_extra_args(false);
    cmd->add_option(
        "--signature", o.signature,
        "The signature of the staged manifest (default: SERVED_ROOT/staging/manifest.gz.minisig)");
    cmd->add_option("--valid-days", o.valid_days, "Validity the printed signing command proposes")
        ->check(CLI::Range(1u, 3650u))
        ->capture_default_str();
    cmd->add_flag("--rollback", o.rollback, "Serve the previous release again");
    return cmd;
}

// Unsigned seconds since the epoch, passed to the publish and rollback code as the current time.
std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

int publish(const PublishOptions& o) {
    // Valid only as --rollback with one path, or as two paths without it. Rollback with a second
    // path, or one path without rollback, is a usage error with status 2.
    if (o.rollback != o.second.empty()) {
        std::cerr << "qv-refserver: publish takes RELEASE_DIR SERVED_ROOT, or --rollback SERVED_ROOT\n";
        return 2;
    }
    if (o.rollback) {
        auto rolled = roll_back(fs::path(o.first), unix_now());
        if (!rolled) {
            std::cerr << "qv-refserver: " << rolled.error() << "\n";
            return 1;
        }
        std::cout << *rolled;
        return 0;
    }
    PublishRequest request{fs::path(o.first), fs::path(o.second), {}, std::nullopt, o.valid_days, unix_now()};
    for (const std::string& key : o.public_keys)
        request.public_key_files.emplace_back(key);
    if (!o.signature.empty())
        request.signature = fs::path(o.signature);
    auto report = publish_release(request);
    if (!report) {
        std::cerr << "qv-refserver: " << report.error() << "\n";
        return 1;
    }
    std::cout << report->text;
    // Any result other than Published means the release is staged and waits for a signature. The
    // report text is printed in both cases.
    return report->result == PublishResult::Published ? 0 : waiting_for_signature;
}

}  // namespace

// require_subcommand(1) makes exactly one subcommand mandatory. So when serve, manifest and
// publish were not chosen, the last branch runs sample-game without checking.
int run_command_line(int argc, char** argv) {
    CLI::App app("Quorvale reference server: launcher API, manifest, game files and launcher download.",
                 "qv-refserver");
    app.set_version_flag("--version", std::string("qv-refserver ") + QV_LAUNCHER_VERSION);
    app.require_subcommand(1);

    ServeOptions serve_options;
    CLI::App* serve_cmd = app.add_subcommand("serve", "Run the server");
    add_serve_options(*serve_cmd, serve_options);

    std::string manifest_folder, manifest_output;
    CLI::App* manifest_cmd = app.add_subcommand(
        "manifest", "Write the gzip manifest of a game folder, for a static server or CDN");
    manifest_cmd->add_option("game-dir", manifest_folder, "Game folder")->required();
    manifest_cmd->add_option("output", manifest_output, "File to write, e.g. manifest.gz")->required();
    bool manifest_chunk_index = false;
    manifest_cmd->add_flag("--chunk-index", manifest_chunk_index,
                           "Also write {path}.cdx beside every file of 64 MiB or more, for patches");

    PublishOptions publish_options;
    CLI::App* publish_cmd = add_publish_command(app, publish_options);

    std::string sample_folder, sample_client;
    double sample_size_mb = 300;
    CLI::App* sample_cmd =
        app.add_subcommand("sample-game", "Create a sample game folder with the sample client");
    sample_cmd->add_option("folder", sample_folder, "Folder to fill")->required();
    sample_cmd
        ->add_option("--size-mb", sample_size_mb, "Total size of the data files in MiB (fractions allowed)")
        ->check(CLI::Range(0.0, 1'000'000.0))
        ->capture_default_str();
    sample_cmd->add_option("--client", sample_client,
                           "Client program to copy in (default: the one built beside "
                           "qv-refserver)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help, the version or the parse error. Help and version return 0; any
        // real error is turned into status 2.
        return app.exit(e) == 0 ? 0 : 2;
    }
    if (*serve_cmd)
        return serve(serve_options);
    if (*manifest_cmd)
        return write_manifest(manifest_folder, manifest_output, manifest_chunk_index);
    if (*publish_cmd)
        return publish(publish_options);
    return sample_game(sample_folder, sample_size_mb, sample_client);
}

}  // namespace refserver
