// Establishing and releasing the context, and the calls that do nothing.
//
// Establishing again empties the HID table and closes none of the handles it drops: one
// library serves several callers of a process (the provider and the control in a
// browser), and each establishes its context, so a record another caller connected
// before keeps working with its handle until that caller lists again. The dropped
// handles are kept by the HID transport: a connect of the same key takes its handle
// back, and release closes them with the rest.
#include "context.h"

#include "export_guard.h"
#include "hid_transport.h"
#include "line_key.h"
#include "mass_side.h"

namespace {

bool g_hidReady = false;
bool g_massReady = false;

}  // namespace

bool wnrHidSideReady() noexcept
{
    return g_hidReady;
}

bool wnrMassSideReady() noexcept
{
    return g_massReady;
}

extern "C" WNR_STATUS wnrTokenEstablishContext(void) noexcept
{
    return wnrGuard([]() -> WNR_STATUS {
        wnrReloadLineKey();
        wnrHidDropTable();
        g_hidReady = true;
        if (wnrMassSideEstablish() == WNR_OK)
            g_massReady = true;
        return g_hidReady || g_massReady ? WNR_OK : WNR_SCARD_F_UNKNOWN_ERROR;
    });
}

extern "C" WNR_STATUS wnrTokenReleaseContext(void) noexcept
{
    return wnrGuard([]() -> WNR_STATUS {
        const WNR_STATUS hid = g_hidReady ? wnrHidReleaseAll() : WNR_OK;
        const WNR_STATUS mass = g_massReady ? wnrMassSideRelease() : WNR_OK;
        return hid | mass;
    });
}

// Calls kept in the API for callers built against earlier versions: they take their
// arguments, touch nothing and return 0.
extern "C" WNR_STATUS wnrTokenSM2Decrypt(void*, void*, void*, void*, void*, void*, void*) noexcept
{
    return WNR_OK;
}

extern "C" WNR_STATUS wnrTokenSM2PubDecrypt(void*, void*, void*, void*, void*, void*, void*) noexcept
{
    return WNR_OK;
}

extern "C" WNR_STATUS wnrTokenSM2Encrypt(void*, void*, void*, void*, void*, void*, void*) noexcept
{
    return WNR_OK;
}

extern "C" WNR_STATUS wnrTokenWriteSM2KeyPair(void*, void*, void*, void*) noexcept
{
    return WNR_OK;
}

extern "C" WNR_STATUS wnrTokenWriteRsa2048KeyPair(void*, void*, void*, void*, void*) noexcept
{
    return WNR_OK;
}

extern "C" WNR_STATUS wnrTokenReadSM2RsaPubKey(void*, void*, void*, void*) noexcept
{
    return WNR_OK;
}
