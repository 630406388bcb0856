#pragma once

// Every record of the default logger, debug level included, kept in memory
// while this lives; the previous logger comes back afterwards.
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

namespace testsupport {

class DebugLogCapture {
  public:
    DebugLogCapture() : m_previous(spdlog::default_logger()) {
        auto capture = std::make_shared<spdlog::logger>(
            "capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(m_log));
        capture->set_level(spdlog::level::debug);
        spdlog::set_default_logger(capture);
    }
    ~DebugLogCapture() { spdlog::set_default_logger(m_previous); }
    DebugLogCapture(const DebugLogCapture&) = delete;
    DebugLogCapture& operator=(const DebugLogCapture&) = delete;

    std::string text() const { return m_log.str(); }

  private:
    std::ostringstream m_log;
    std::shared_ptr<spdlog::logger> m_previous;
};

}  // namespace testsupport
