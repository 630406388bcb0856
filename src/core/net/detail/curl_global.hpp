#pragma once

namespace core::http_detail {

// libcurl's process-wide start, once, before the first handle of any request.
void global_init();

}  // namespace core::http_detail
