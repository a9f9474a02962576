// The Windows version (GetVersionExW) and the token-group test for BUILTIN\Administrators.
// Without a compatibility manifest newer systems report 6.2; only the distinction
// between NT 5 and NT 6 or later matters to the caller.
#include "platform/os_identity.h"

#include <windows.h>

#include <vector>

namespace platform {

bool QueryOsVersion(OsVersion& version) noexcept
{
    version = OsVersion{};
    OSVERSIONINFOEXW extended = {};
    extended.dwOSVersionInfoSize = sizeof extended;
    if (GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&extended))) {
        version.platformId = extended.dwPlatformId;
        version.major = extended.dwMajorVersion;
        version.minor = extended.dwMinorVersion;
        return true;
    }
    OSVERSIONINFOW plain = {};
    plain.dwOSVersionInfoSize = sizeof plain;
    if (GetVersionExW(&plain)) {
        version.platformId = plain.dwPlatformId;
        version.major = plain.dwMajorVersion;
        version.minor = plain.dwMinorVersion;
        return true;
    }
    return false;
}

namespace {

// The thread's token while it impersonates, else the process token.
HANDLE OpenCallerToken()
{
    HANDLE token = nullptr;
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token))
        return token;
    if (GetLastError() != ERROR_NO_TOKEN)
        return nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return token;
    return nullptr;
}

bool TokenHoldsAdministrators(HANDLE token)
{
    DWORD size = 0;
    GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
    if (size == 0 || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return false;
    // TOKEN_GROUPS holds pointers: keep the buffer aligned for them.
    std::vector<ULONG_PTR> buffer;
    try {
        buffer.resize((size + sizeof(ULONG_PTR) - 1) / sizeof(ULONG_PTR));
    } catch (...) {
        return false;
    }
    if (!GetTokenInformation(token, TokenGroups, buffer.data(), size, &size))
        return false;
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0,
                                  0, 0, 0, &administrators))
        return false;
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
    bool found = false;
    for (DWORD i = 0; i < groups->GroupCount && !found; ++i)
        found = EqualSid(groups->Groups[i].Sid, administrators) != FALSE;
    FreeSid(administrators);
    return found;
}

}  // namespace

bool InAdministratorsGroup() noexcept
{
    HANDLE token = OpenCallerToken();
    if (token == nullptr)
        return false;
    const bool found = TokenHoldsAdministrators(token);
    CloseHandle(token);
    return found;
}

}  // namespace platform
