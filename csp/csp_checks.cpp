// The checks shared by the entry points (see csp_checks.h).
#include "csp_checks.h"

BOOL CspFail(DWORD status)
{
    SetLastError(status);
    return FALSE;
}

CSP_CONTEXT* CspContextFromHandle(HCRYPTPROV handle)
{
    auto* context = reinterpret_cast<CSP_CONTEXT*>(handle);
    if (context == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (context->tag != kTagContext) {
        SetLastError(static_cast<DWORD>(NTE_BAD_UID));
        return nullptr;
    }
    return context;
}
