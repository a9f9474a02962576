// The library's entry point and the entry points whose work is not built yet: those fail
// with ERROR_CALL_NOT_IMPLEMENTED, so that advapi32, which loads a provider only when
// every mandatory export is present, can load this one.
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

BOOL NotImplemented() { return CspFail(ERROR_CALL_NOT_IMPLEMENTED); }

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

BOOL WINAPI CPGenKey(HCRYPTPROV, ALG_ID, DWORD, HCRYPTKEY*) { return NotImplemented(); }
BOOL WINAPI CPDeriveKey(HCRYPTPROV, ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY*) { return NotImplemented(); }
BOOL WINAPI CPDestroyKey(HCRYPTPROV, HCRYPTKEY) { return NotImplemented(); }
BOOL WINAPI CPSetKeyParam(HCRYPTPROV, HCRYPTKEY, DWORD, const BYTE*, DWORD) { return NotImplemented(); }
BOOL WINAPI CPGetKeyParam(HCRYPTPROV, HCRYPTKEY, DWORD, BYTE*, DWORD*, DWORD) { return NotImplemented(); }
BOOL WINAPI CPExportKey(HCRYPTPROV, HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, BYTE*, DWORD*) { return NotImplemented(); }
BOOL WINAPI CPImportKey(HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*) { return NotImplemented(); }
BOOL WINAPI CPEncrypt(HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*, DWORD) { return NotImplemented(); }
BOOL WINAPI CPDecrypt(HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*) { return NotImplemented(); }
BOOL WINAPI CPVerifySignature(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, HCRYPTKEY, LPCWSTR, DWORD)
{
    return NotImplemented();
}
BOOL WINAPI CPGenRandom(HCRYPTPROV, DWORD, BYTE*) { return NotImplemented(); }
BOOL WINAPI CPGetUserKey(HCRYPTPROV, DWORD, HCRYPTKEY*) { return NotImplemented(); }
BOOL WINAPI CPDuplicateKey(HCRYPTPROV, HCRYPTKEY, DWORD*, DWORD, HCRYPTKEY*) { return NotImplemented(); }

}  // extern "C"
