// The library's entry point, CPSetProvParam and the entry points whose work is not
// built yet: those fail with ERROR_CALL_NOT_IMPLEMENTED, so that advapi32, which loads a
// provider only when every mandatory export is present, can load this one.
#include "csp_checks.h"
#include "csp_device.h"
#include "csp_dialogs.h"
#include "csp_exports.h"
#include "csp_log.h"
#include "csp_objects.h"
#include "csp_pin.h"
#include "csp_token_layer.h"

#include <cstring>

namespace {

constexpr std::size_t kPinMax = 8;

BOOL NotImplemented() { return CspFail(ERROR_CALL_NOT_IMPLEMENTED); }

// PP_KEYEXCHANGE_PIN and PP_SIGNATURE_PIN. Unlike the older design these take the device
// mutex: the token library takes no lock, so a PIN verification from one thread would
// otherwise interleave its commands with another thread's signature.
BOOL SetPin(CSP_CONTEXT* context, const BYTE* pbData)
{
    WNR_DEVICE_INFO* device = context->device;
    if (pbData == nullptr) {
        if (device != nullptr) {
            CDeviceLock lock;
            CspClearPinCache(device);
        }
        return TRUE;
    }
    const char* pin = reinterpret_cast<const char*>(pbData);
    const std::size_t length = strnlen(pin, kPinMax + 1);
    if (length > kPinMax)
        return CspFail(static_cast<DWORD>(NTE_BAD_DATA));
    // A context opened without a key has no key to verify on.
    if (device == nullptr)
        return CspFail(static_cast<DWORD>(SCARD_E_INVALID_CHV));
    CSilentScope silent(context->silent != 0);
    DWORD status = 0;
    {
        CDeviceLock lock;
        status = wnrCspSetProvPin(device, pin, static_cast<std::uint32_t>(length));
    }
    if (status != 0)
        return CspFail(static_cast<DWORD>(SCARD_E_INVALID_CHV));
    return TRUE;
}

BOOL SetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags)
{
    CspLogText("CPSetProvParam Start......");
    CSP_CONTEXT* context = CspContextFromHandle(hProv);
    if (context == nullptr)
        return FALSE;
    BOOL result = FALSE;
    switch (dwParam) {
    case PP_KEYEXCHANGE_PIN:
    case PP_SIGNATURE_PIN:
        result = SetPin(context, pbData);
        break;
    case PP_KEYSET_SEC_DESCR:
    case 0x4253:  // the confirmation counter
        return NotImplemented();
    default:
        return CspFail(static_cast<DWORD>(NTE_BAD_TYPE));
    }
    if (result)
        CspLogText("CPSetProvParam End......");
    return result;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        CspLogText("Load lib......");
        g_Module = module;
        CspCreateDeviceMutex();
        CspCreateCertChangeEvent();
        DisableThreadLibraryCalls(module);
    } else if (reason == DLL_PROCESS_DETACH) {
        CspLogText("Free lib......");
        CspCloseDeviceObjects();
    }
    return TRUE;
}

extern "C" {

BOOL WINAPI CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags)
{
    try {
        return SetProvParam(hProv, dwParam, pbData, dwFlags);
    } catch (...) {
        return CspFail(static_cast<DWORD>(NTE_FAIL));
    }
}

BOOL WINAPI CPGetProvParam(HCRYPTPROV, DWORD, BYTE*, DWORD*, DWORD) { return NotImplemented(); }
BOOL WINAPI CPSignHash(HCRYPTPROV, HCRYPTHASH, DWORD, LPCWSTR, DWORD, BYTE*, DWORD*) { return NotImplemented(); }
BOOL WINAPI CPGetCSPName(LPWSTR) { return NotImplemented(); }
BOOL WINAPI CPGetAuthCode(BYTE*, DWORD*) { return NotImplemented(); }

}  // extern "C"
