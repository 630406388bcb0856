#include "refserver/log.hpp"

#include <iostream>
#include <mutex>
#include <string>

namespace refserver {

void log_line(std::string_view line) {
    // Paths and request targets come from outside; a control character in them
    // must not be able to forge further log lines.
    std::string clean(line);
    for (char& c : clean)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cerr << "qv-refserver: " << clean << '\n' << std::flush;
}

}  // namespace refserver
