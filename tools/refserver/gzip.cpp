/*
 * Compresses a whole buffer into one gzip stream with a single deflate call at best compression.
 */
#include "refserver/gzip.hpp"

#include <zlib.h>

#include <stdexcept>

namespace refserver {

std::string gzip_compress(std::string_view data) {
    z_stream zs{};
    // 15 window bits plus 16 selects the gzip wrapper instead of zlib's own.
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib initialisation failed");
    std::string out;
    // The output is sized from deflateBound plus a margin so that one Z_FINISH call can emit the
    // whole stream; any result other than Z_STREAM_END throws.
    out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    // total_out is read before deflateEnd frees the stream state, and the string is then trimmed
    // to it.
    std::size_t produced = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("zlib compression failed");
    out.resize(produced);
    return out;
}

}  // namespace refserver
