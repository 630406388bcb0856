#pragma once

// The server's own error channel: an operator-readable message. The server does
// not use the launcher's error type; its failures are start-up problems and
// answers to HTTP clients, not player-facing texts.
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace refserver {

template <class T>
using Expected = tl::expected<T, std::string>;

inline tl::unexpected<std::string> failure(std::string message) {
    return tl::unexpected<std::string>(std::move(message));
}

}  // namespace refserver
