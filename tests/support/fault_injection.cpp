/*
 * Implements the fault helpers: a printable name for each FaultKind, a SplitMix generator with a
 * seed mixer, the correct reply to a file request with or without an open-ended range, and the
 * step that turns such a reply into a faulty one. apply_fault takes a reply like the one
 * file_range_reply builds and draws every random choice from the SplitMix passed in. The
 * generator's state advances on each draw, so the same seed and the same order of calls reproduce
 * the same faults.
 */
#include "support/fault_injection.hpp"

#include <string>

namespace testsupport {

// Gives the text a report prints for each kind; the "?" after the switch is reached only for a
// value outside the enumerators.
std::string_view fault_name(FaultKind kind) {
    switch (kind) {
        case FaultKind::None:
            return "none";
        case FaultKind::Drop:
            return "dropped connection";
        case FaultKind::WrongBytes:
            return "wrong bytes";
        case FaultKind::TooFew:
            return "too few bytes";
        case FaultKind::TooMany:
            return "too many bytes";
        case FaultKind::TooManyChunked:
            return "too many bytes, chunked";
        case FaultKind::Status404:
            return "404";
        case FaultKind::Status500:
            return "500";
        case FaultKind::Status503:
            return "503";
        case FaultKind::Slow:
            return "slow body";
        case FaultKind::Stall:
            return "stall";
        case FaultKind::RangeIgnored:
            return "range ignored";
    }
    return "?";
}

// Each call adds a fixed increment to the stored state and then scrambles a copy with shifts, XORs
// and multiplications, so the state alone decides the whole sequence.
std::uint64_t SplitMix::next() {
    std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Starts from the first output of a fixed-seed generator, then folds in each part and then each
// byte of text by seeding a fresh SplitMix with the running hash XOR that value and taking its
// first output; the order of parts and bytes feeds into the result.
std::uint64_t mix_seed(std::initializer_list<std::uint64_t> parts, std::string_view text) {
    SplitMix rng(0x51ED2701u);
    std::uint64_t h = rng.next();
    for (std::uint64_t p : parts)
        h = SplitMix(h ^ p).next();
    for (unsigned char c : text)
        h = SplitMix(h ^ c).next();
    return h;
}

Reply file_range_reply(const std::string& body, const RecordedRequest& request) {
    Reply reply{.body = body, .content_type = "application/octet-stream"};
    const std::string range = request.header("Range");
    // Only an open-ended "bytes=N-" range is served partially; a missing header fails the prefix
    // test first, and every other form gets the whole body.
    if (range.rfind("bytes=", 0) != 0 || range.back() != '-')
        return reply;
    // substr(6) skips "bytes=", and stoull stops reading at the trailing '-'.
    const std::size_t start = std::stoull(range.substr(6));
    if (start >= body.size())
        return Reply{.status = 416, .headers = {{"Content-Range", "bytes */" + std::to_string(body.size())}}};
    reply.status = 206;
    reply.body = body.substr(start);
    // Example: a 10-byte body and "bytes=4-" give 206, the last six bytes and "bytes 4-9/10".
    reply.headers = {{"Content-Range", "bytes " + std::to_string(start) + "-" +
                                           std::to_string(body.size() - 1) + "/" +
                                           std::to_string(body.size())}};
    return reply;
}

void apply_fault(FaultKind kind, Reply& reply, const std::string& full_body, SplitMix& rng,
                 std::chrono::milliseconds stall) {
    std::string& body = reply.body;
    // These kinds alter or pace the body itself, so they need a non-empty 2xx body to act on;
    // otherwise the reply becomes a 503. Status faults and TooMany need no body.
    const bool body_fault = kind == FaultKind::Drop || kind == FaultKind::WrongBytes ||
                            kind == FaultKind::TooFew || kind == FaultKind::Slow || kind == FaultKind::Stall;
    if (body_fault && (body.empty() || reply.status < 200 || reply.status > 299))
        kind = FaultKind::Status503;
    switch (kind) {
        case FaultKind::None:
            break;
        case FaultKind::Drop:
            reply.drop_after = rng.below(body.size());
            break;
        case FaultKind::WrongBytes:
            // XOR with a mask from 1 to 255 always changes the chosen byte, because the mask is
            // never 0.
            body[rng.below(body.size())] ^= static_cast<char>(1 + rng.below(255));
            break;
        case FaultKind::TooFew:
            // Keeps 0 to size-1 bytes, so at least one byte is always removed.
            body.resize(rng.below(body.size()));
            break;
        case FaultKind::TooMany:
        case FaultKind::TooManyChunked:
            // Appends 1 to 100 'x' bytes.
            body.append(1 + rng.below(100), 'x');
            reply.chunked = kind == FaultKind::TooManyChunked;
            break;
        case FaultKind::Status404:
        case FaultKind::Status500:
        case FaultKind::Status503:
            // A new reply replaces the old one whole, so headers such as Content-Range are
            // dropped.
            reply = Reply{.status = kind == FaultKind::Status404   ? 404
                                    : kind == FaultKind::Status500 ? 500
                                                                   : 503,
                          .body = "fault"};
            break;
        case FaultKind::Slow:
            // Example: 100 bytes give pieces of 13, which makes eight pieces with the last one
            // holding 9, and pauses of 2 to 7 ms between them.
            reply.chunk = body.size() / 8 + 1;
            reply.chunk_pause = std::chrono::milliseconds(2 + rng.below(6));
            break;
        case FaultKind::Stall:
            // Each piece holds 1 to size bytes, and the pause after each is the caller's stall.
            reply.chunk = 1 + rng.below(body.size());
            reply.chunk_pause = stall;
            break;
        case FaultKind::RangeIgnored:
            // The whole file replaces the partial reply, without a Content-Range header.
            reply = Reply{.body = full_body, .content_type = "application/octet-stream"};
            break;
    }
}

}  // namespace testsupport
