/*
 * Builds an ACL that grants only the process's user full file access, and applies it to an open
 * file. The user's SID comes from the TokenUser record of the process token. current_user_only_acl
 * sizes the ACL for one allowed entry and fills it in. restrict_to_current_user writes that ACL as
 * a protected DACL, so no inherited entries remain. Win32 failures become Io errors carrying the
 * system error code.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <aclapi.h>

#include <system_error>
#include <vector>

#include "core/platform/acl_windows.hpp"

namespace core::platform {

namespace {
LauncherError error_code_error(DWORD code) {
    return LauncherError::io(std::error_code(static_cast<int>(code), std::system_category()));
}

// The TOKEN_USER record of the process's token: its SID is the user's.
Result<std::vector<unsigned char>> current_token_user() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return fail(error_code_error(::GetLastError()));
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    const bool ok = size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    // The error is captured before CloseHandle, which could overwrite it.
    const DWORD err = ::GetLastError();
    ::CloseHandle(token);
    if (!ok)
        return fail(error_code_error(err));
    return buffer;
}
}  // namespace

Result<std::vector<unsigned char>> current_user_only_acl() {
    auto token_user = current_token_user();
    if (!token_user)
        return fail(token_user.error());
    // sid points into token_user's buffer, which must outlive every use of sid below.
    PSID sid = reinterpret_cast<TOKEN_USER*>(token_user->data())->User.Sid;
    // ACCESS_ALLOWED_ACE already contains the SID's first DWORD as SidStart, so that DWORD is
    // subtracted before the full SID length is added.
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
    std::vector<unsigned char> acl_buffer(acl_size);
    auto* acl = reinterpret_cast<PACL>(acl_buffer.data());
    if (!::InitializeAcl(acl, acl_size, ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid))
        return fail(error_code_error(::GetLastError()));
    return acl_buffer;
}

Result<void> restrict_to_current_user(void* file_handle) {
    auto acl = current_user_only_acl();
    if (!acl)
        return fail(acl.error());
    const DWORD status = ::SetSecurityInfo(static_cast<HANDLE>(file_handle), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, reinterpret_cast<PACL>(acl->data()), nullptr);
    // SetSecurityInfo returns its error code directly instead of setting the last error.
    if (status != ERROR_SUCCESS)
        return fail(error_code_error(status));
    return {};
}

}  // namespace core::platform
