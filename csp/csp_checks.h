// The first steps every entry point shares: failing with a last error, and the checks of
// the context handle (null, then its tag) that come before any other argument's.
#pragma once

#include "csp_objects.h"

#include <windows.h>
#include <wincrypt.h>

// Sets the thread's last error and answers FALSE.
BOOL CspFail(DWORD status);

// Runs an entry point's body so that no exception reaches the application: one that
// escapes answers NTE_FAIL. The records the body finds stay allocated until it returns.
template <typename Body>
BOOL CspGuard(Body body)
{
    CspCallScope call;
    try {
        return body();
    } catch (...) {
        return CspFail(static_cast<DWORD>(NTE_FAIL));
    }
}

// The context behind a handle, or null with the last error set: ERROR_INVALID_PARAMETER
// for a null handle, NTE_BAD_UID for a value that names no open context.
CSP_CONTEXT* CspContextFromHandle(HCRYPTPROV handle);
