/*
 * Holds every launcher failure as a std::variant over eight kinds, each a small struct with its
 * details. The non-explicit constructors let any kind convert to a LauncherError implicitly, which
 * is how the static factories just return a struct. Callers test the kind with is<V>() and read it
 * with as<V>(), and display() turns any kind into text.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

namespace core {

// The single error of every launcher operation. The display text is the only
// form in which an error reaches the player.
class LauncherError {
  public:
    struct Network {
        std::string text;
    };
    struct Server {
        // Zero unless a factory or caller sets a real HTTP status.
        std::uint16_t status = 0;
        std::string message;
    };
    struct Io {
        std::string error;  // the operating system's (or reader's) description
    };
    struct Json {
        std::string error;
    };
    struct Config {
        std::string text;
    };
    struct Verification {
        std::string path;
        std::string reason;
    };
    struct Cancelled {};
    struct ClientMissing {
        std::filesystem::path path;
    };

    using Variant = std::variant<Network, Server, Io, Json, Config, Verification, Cancelled, ClientMissing>;

    // Left implicit, so a function returning LauncherError can simply return Network{…} or any
    // other kind.
    LauncherError(Network v) : m_value(std::move(v)) {}
    LauncherError(Server v) : m_value(std::move(v)) {}
    LauncherError(Io v) : m_value(std::move(v)) {}
    LauncherError(Json v) : m_value(std::move(v)) {}
    LauncherError(Config v) : m_value(std::move(v)) {}
    LauncherError(Verification v) : m_value(std::move(v)) {}
    LauncherError(Cancelled v) : m_value(v) {}
    LauncherError(ClientMissing v) : m_value(std::move(v)) {}

    static LauncherError network(std::string text) { return Network{std::move(text)}; }
    static LauncherError server(std::uint16_t status, std::string message) {
        return Server{status, std::move(message)};
    }
    static LauncherError io(std::string error) { return Io{std::move(error)}; }
    // Defined out of line; only the error code's message text is kept.
    static LauncherError io(const std::error_code& ec);
    static LauncherError json(std::string error) { return Json{std::move(error)}; }
    static LauncherError config(std::string text) { return Config{std::move(text)}; }
    static LauncherError verification(std::string path, std::string reason) {
        return Verification{std::move(path), std::move(reason)};
    }
    static LauncherError cancelled() { return Cancelled{}; }
    static LauncherError client_missing(std::filesystem::path path) { return ClientMissing{std::move(path)}; }

    const Variant& value() const { return m_value; }
    template <class V>
    bool is() const {
        return std::holds_alternative<V>(m_value);
    }
    template <class V>
    const V& as() const {
        // std::get throws std::bad_variant_access when another kind is held, so check is<V>()
        // first.
        return std::get<V>(m_value);
    }

    // "network error: …", "server error (404): …", "operation cancelled", …
    std::string display() const;

  private:
    // With no default constructor, a LauncherError always holds one of the eight kinds.
    Variant m_value;
};

}  // namespace core
