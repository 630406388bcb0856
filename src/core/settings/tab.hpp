#pragma once

namespace core {

// The launcher window's tabs.
enum class Tab { Play = 0, Settings = 1, Credits = 2 };

}  // namespace core
