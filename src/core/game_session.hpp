#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace core {

// The server's answer to a game-session request: credentials and connection
// parameters issued for one game start. `sid` and `rootkey` are secrets: they
// live only in the play task's memory and on the client's command line, and
// are never written to a file or a log.
struct GameSessionResponse {
    std::string sid;
    std::string rootkey;
    std::int64_t uid = 0;
    std::int64_t accid = 0;
    std::string game_host;
    std::uint16_t game_port = 0;
    std::string chat_host;
    std::uint16_t chat_port = 0;
    std::string instance_id;
    std::vector<std::string> launch_args;  // decoded but not passed to the client
};

}  // namespace core
