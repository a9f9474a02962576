// The mass-storage side while the library carries no mass-storage transport: it never
// becomes ready, so the context's flag for it stays clear and no listing asks it for keys.
#include "mass_side.h"

WNR_STATUS wnrMassSideEstablish() noexcept
{
    return WNR_SCARD_F_UNKNOWN_ERROR;
}

WNR_STATUS wnrMassSideRelease() noexcept
{
    return WNR_OK;
}

WNR_STATUS wnrMassSideList(const char* /*modelFilter*/, WNR_DEVICE_INFO* /*records*/, std::uint32_t /*room*/,
                           std::uint32_t* appended)
{
    if (appended != nullptr)
        *appended = 0;
    return WNR_OK;
}
