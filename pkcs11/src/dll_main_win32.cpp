// The Windows entry point of the module: it closes the device mutex's handle when an
// application unloads the module. The signing confirmation's dialog finds the module that
// holds its resources from its own address, which also serves when the module's code is
// linked into a program.
#include <windows.h>

#include "platform/device_mutex.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_DETACH)
        platform::CloseDeviceMutex();
    return TRUE;
}
