// Creates spdlog's default logger on the main thread before any test starts a
// thread. The launcher installs its logger first thing in main(); tests would
// otherwise build it lazily on whichever thread logs first. libspdlog is not
// built with ThreadSanitizer, so that lazy, guarded construction on a worker
// thread looks like a race to it when the main thread logs afterwards.
#include <spdlog/spdlog.h>

namespace {
[[maybe_unused]] const spdlog::logger* const default_logger = spdlog::default_logger_raw();
}
