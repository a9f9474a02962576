// The wall around every exported function: no exception leaves the library, whatever a
// standard container does inside it (the enumeration allocates).
#pragma once

#include "wnr_token.h"

#include <new>

template <typename Body>
WNR_STATUS wnrGuard(Body&& body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return WNR_ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return WNR_SCARD_E_UNEXPECTED;
    }
}
