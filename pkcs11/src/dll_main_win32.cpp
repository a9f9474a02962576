// The Windows entry point of the module does nothing: the signing confirmation's dialog
// finds the module that holds its resources from its own address, which also serves when
// the module's code is linked into a program.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}
