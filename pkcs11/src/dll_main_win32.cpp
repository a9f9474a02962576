// The Windows entry point of the module: it keeps the instance handle, which the signing
// confirmation dialog needs for its resources, and closes the device mutex's handle when
// an application unloads the module.
#include <windows.h>

#include "platform/device_mutex.h"

namespace {
HINSTANCE g_instance = nullptr;
}

HINSTANCE CI_ModuleInstance()
{
    return g_instance;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        g_instance = instance;
    if (reason == DLL_PROCESS_DETACH)
        platform::CloseDeviceMutex();
    return TRUE;
}
