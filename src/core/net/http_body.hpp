#pragma once

// Reading a response's body as a whole: small answers held in memory behind a
// cap (JSON, signatures, chunk indexes), and what a body that broke off means.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/base/result.hpp"
#include "core/net/http.hpp"

namespace core {

class HttpBatch;

// The error of a transfer that failed: the transport's own before a response
// arrived or when cancelled; once the body was flowing, an Io error with the
// transport's text, since the bytes, not the server, went missing.
LauncherError broken_body_error(const LauncherError& error, bool response_began);

// What a body that breaks off part-way fails with: broken_body_error's Io
// error, or the transport's own (a JSON exchange, whose player is told the
// server could not be reached either way).
enum class BrokenBody { Io, Transport };

inline bool is_success_status(std::uint16_t status) {
    return status >= 200 && status <= 299;
}

struct BodyCap {
    std::size_t bytes = 0;    // the most the body may hold
    LauncherError too_large;  // the error for a body announced or arriving past it
    // The statuses whose body is read; others end the transfer with the
    // status alone. Every status when null.
    bool (*reads)(std::uint16_t status) = nullptr;
    BrokenBody broken = BrokenBody::Io;
    // Sees each piece as it arrives, before the cap; false ends the transfer.
    ChunkCallback watch = {};
};

struct CappedBody {
    std::uint16_t status = 0;
    std::string bytes;  // empty for a status that is not read
};

// The whole body of `request` (through `batch` when there is one), at most
// `cap.bytes`: a longer one, announced or not, fails with `cap.too_large`.
Result<CappedBody> read_capped_body(HttpBatch* batch, HttpAgent& agent, HttpRequest request, BodyCap cap);

}  // namespace core
