/*
 * Reads a whole response body into memory under a byte cap. One request runs through perform_on
 * with two lambdas. They record the status, refuse an over-long announced length at the head, and
 * append pieces only while they fit. Afterwards the over flag takes precedence over the transfer's
 * own error.
 */
#include "core/net/http_body.hpp"

#include "core/net/http_batch.hpp"

namespace core {

LauncherError broken_body_error(const LauncherError& error, bool response_began) {
    if (!response_began || error.is<LauncherError::Cancelled>())
        return error;
    return LauncherError::io(error.is<LauncherError::Network>() ? error.as<LauncherError::Network>().text
                                                                : error.display());
}

Result<CappedBody> read_capped_body(HttpBatch* batch, HttpAgent& agent, HttpRequest request, BodyCap cap) {
    CappedBody body;
    bool began = false;
    bool over = false;
    auto on_head = [&](const HttpResponseHead& head) {
        began = true;
        body.status = head.status;
        // Returning false here ends the transfer with the status alone, and perform still
        // succeeds, so body.bytes stays empty.
        if (cap.reads && !cap.reads(head.status))
            return false;
        // Refused before a byte arrives when the server says how long it is.
        const auto length = head.content_length();
        over = length && *length > cap.bytes;
        return !over;
    };
    auto on_chunk = [&](std::string_view piece) {
        if (cap.watch && !cap.watch(piece))
            return false;
        // The subtraction cannot underflow, because a piece is appended only when it fits. For
        // example, with a cap of 100 and 90 bytes held, a 15-byte piece sets over.
        over = piece.size() > cap.bytes - body.bytes.size();
        if (!over)
            body.bytes.append(piece);
        return !over;
    };
    auto head = perform_on(batch, agent, std::move(request), on_head, on_chunk);
    // The aborted transfer's own error is ignored in favour of cap.too_large.
    if (over)
        return fail(std::move(cap.too_large));
    if (!head)
        return fail(cap.broken == BrokenBody::Io ? broken_body_error(head.error(), began)
                                                 : std::move(head.error()));
    return body;
}

}  // namespace core
