// The checks shared by the entry points (see csp_checks.h).
#include "csp_checks.h"

// Setting the error and returning FALSE together lets an entry point fail in one statement: return
// CspFail(status).
BOOL CspFail(DWORD status)
{
    SetLastError(status);
    return FALSE;
}

CSP_CONTEXT* CspContextFromHandle(HCRYPTPROV handle)
{
    if (handle == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    CSP_CONTEXT* context = CspFindContext(handle);
    // The null test must stay first, as the tag is read through the pointer.
    if (context == nullptr || context->tag != kTagContext) {
        SetLastError(static_cast<DWORD>(NTE_BAD_UID));
        return nullptr;
    }
    return context;
}
