#pragma once

// The one return type of every fallible operation. Kept in this single header so
// that a later move to std::expected edits one file.
#include <tl/expected.hpp>

#include "core/base/error.hpp"

namespace core {

template <class T>
using Result = tl::expected<T, LauncherError>;

using tl::unexpected;

inline tl::unexpected<LauncherError> fail(LauncherError error) {
    return tl::unexpected<LauncherError>(std::move(error));
}

}  // namespace core
