// The library's entry point: the device mutex and the certificate-change event live as
// long as the module.
#include "csp_device.h"
#include "csp_log.h"

#include <windows.h>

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

