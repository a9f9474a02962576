// The state of an installed Windows service as the service manager reports it
// (SERVICE_RUNNING, SERVICE_STOPPED, ...), or 0 when it is not installed or the manager
// cannot be asked: for the tests that install and start the device service under Wine.
#pragma once
#ifdef _WIN32
#include <windows.h>

inline DWORD InstalledServiceState(const char* name)
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr)
        return 0;
    DWORD state = 0;
    SC_HANDLE service = OpenServiceA(manager, name, SERVICE_QUERY_STATUS);
    if (service != nullptr) {
        SERVICE_STATUS status = {};
        if (QueryServiceStatus(service, &status))
            state = status.dwCurrentState;
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return state;
}
#endif
