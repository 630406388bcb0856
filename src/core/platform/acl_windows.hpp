#pragma once

// Windows only: access lists of files the launcher writes.
#include <vector>

#include "core/base/result.hpp"

namespace core::platform {

// An access list (ACL bytes) with one entry: full access for the process's user.
Result<std::vector<unsigned char>> current_user_only_acl();

// Replaces the file's access list with a protected one (nothing inherited from
// the folder) granting full access to the process's user alone. The handle
// needs WRITE_DAC. A saved token then is not readable by other accounts
// whatever the folder allows.
Result<void> restrict_to_current_user(void* file_handle);

}  // namespace core::platform
