/*
 * Sets up a thread's own agent and finds an entry's partial file and its URL on a given origin.
 */
#include "core/sync/download_run.hpp"

#include "core/base/text.hpp"
#include "core/server/server_resources.hpp"

namespace core {

namespace fs = std::filesystem;

RunAgent::RunAgent(const DownloadRun& run) : agent(run.timeouts), file({}, Durability::FileSystem) {
    // The agent gets the client's trusted certificates, if any, so every thread accepts the same
    // servers as the client.
    if (const auto& pem = run.client.agent().trusted_certificates())
        agent.trust_certificates(*pem);
}

fs::path partial_path(const DownloadRun& run, std::size_t index) {
    return run.game_dir / path_from_utf8(run.plan.partial_of(index));
}

std::string origin_file_url(const DownloadRun& run, std::size_t origin, std::string_view path) {
    return run.origins.origin(origin) + std::string(files_path_prefix) + percent_encode_path(path);
}

}  // namespace core
