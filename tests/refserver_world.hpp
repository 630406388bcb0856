#pragma once

// Settings for the reference server run in-process by tests, and the record its
// sample game client leaves behind once a launcher has started it.
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "refserver/settings.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace refserver_test {

// A server on a free port of 127.0.0.1 with cheap password hashing (tests sign
// in often) that rescans its game folder on every request, so a file a test
// changes is served at once.
inline refserver::ServerSettings local_settings(const std::filesystem::path& database,
                                                const std::filesystem::path& game_dir) {
    refserver::ServerSettings settings;
    settings.port = 0;
    settings.database = database;
    settings.game_dir = game_dir;
    settings.pbkdf2_iterations = 1000;
    settings.rescan_interval = std::chrono::milliseconds(0);
    return settings;
}

// The same, publishing `version` and news, and sending the started client to
// game and chat ports on 127.0.0.1 that tests compare against its record.
inline refserver::ServerSettings world_settings(const std::filesystem::path& database,
                                                const std::filesystem::path& game_dir,
                                                const std::filesystem::path& news_file,
                                                const std::string& version, const std::string& instance_id) {
    refserver::ServerSettings settings = local_settings(database, game_dir);
    settings.news_file = news_file;
    settings.game_version = version;
    settings.game_host = "127.0.0.1";
    settings.game_port = 7101;
    settings.chat_host = "127.0.0.1";
    settings.chat_port = 7102;
    settings.instance_id = instance_id;
    return settings;
}

// The sample client's "client_run.json" in `game_dir`, once the started client
// has written it; nothing when it has not appeared within `timeout`.
inline std::optional<nlohmann::json> wait_for_client_record(const std::filesystem::path& game_dir,
                                                            std::chrono::milliseconds timeout) {
    const std::filesystem::path record = game_dir / "client_run.json";
    std::error_code ec;
    if (!testsupport::eventually([&] { return std::filesystem::exists(record, ec); }, timeout,
                                 std::chrono::milliseconds(10)))
        return std::nullopt;
    return nlohmann::json::parse(testsupport::read_file(record), nullptr, false);
}

}  // namespace refserver_test
