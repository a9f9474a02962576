// The service frame: install and remove, ServiceMain, the control handler and the
// device-interface notifications. The dispatcher thread runs the control handler (device
// events and the client start included); the service thread runs the bridge's loop.
#include "service_host.h"

#include "bridge_server.h"
#include "key_arrival.h"
#include "service_log.h"

#include <cstdio>
#include <cwchar>

#if defined(_WIN64)
const char kServiceName[] = "ZE UKey Service 1.5(X64)";
#else
const char kServiceName[] = "ZE UKey Service 1.5";
#endif

namespace {

// Device-interface classes: CD-ROM, disk, HID.
const GUID kCdRomClass = {0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
const GUID kDiskClass = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
const GUID kHidClass = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// Service type 0x30 (own and shared process bits), as the service has always reported.
SERVICE_STATUS g_status = {SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS, SERVICE_STOPPED,
                           SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;

constexpr DWORD kStopPollMilliseconds = 1500;

void PrintInstallError(DWORD error)
{
    std::printf("Install failed,error code: %d\n", static_cast<int>(error));
}

}  // namespace

int InstallService()
{
    char path[MAX_PATH] = {};
    if (GetModuleFileNameA(nullptr, path, MAX_PATH) == 0 || path[MAX_PATH - 1] != '\0')
        return 0;
    char quoted[MAX_PATH + 3];
    std::snprintf(quoted, sizeof quoted, "\"%s\"", path);
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        PrintInstallError(GetLastError());
        return 0;
    }
    SC_HANDLE service = CreateServiceA(manager, kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, quoted,
                                       nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service == nullptr) {
        PrintInstallError(GetLastError());
        CloseServiceHandle(manager);
        return 0;
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return 1;
}

int UninstallService()
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr)
        return 0;
    int done = 0;
    // A running service is not stopped first: it goes when it next stops.
    SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_ALL_ACCESS);
    if (service != nullptr) {
        done = DeleteService(service) ? 1 : 0;
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return done;
}

const SERVICE_STATUS& ServiceStatusRecord()
{
    return g_status;
}

bool RegisterKeyNotifications()
{
    for (const GUID* cls : {&kCdRomClass, &kDiskClass, &kHidClass}) {
        DEV_BROADCAST_DEVICEINTERFACE_A filter = {};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = *cls;
        // The registrations stay for the life of the process.
        if (RegisterDeviceNotificationA(g_statusHandle, &filter, DEVICE_NOTIFY_SERVICE_HANDLE) == nullptr)
            return false;
    }
    return true;
}

int IsKeyInterfaceName(const DEV_BROADCAST_HDR* record)
{
    if (record == nullptr || record->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE)
        return 0;
    const auto* d = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(record);
    const std::size_t nameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    if (record->dbch_size <= nameOffset)
        return 0;
    // The name ends at its NUL or at the end of the record, whichever comes first.
    const std::size_t room = (record->dbch_size - nameOffset) / sizeof(WCHAR);
    const std::size_t length = wcsnlen(d->dbcc_name, room);
    // The part that decides lies at the start; 255 characters hold it in any name.
    char name[256] = {};
    const int wide = static_cast<int>(length < 255 ? length : 255);
    if (wide > 0 && WideCharToMultiByte(CP_ACP, 0, d->dbcc_name, wide, name, sizeof name - 1, nullptr, nullptr) == 0)
        return 0;
    return IsKeyInterfaceText(IsEqualGUID(d->dbcc_classguid, kHidClass) != 0, name) ? 1 : 0;
}

DWORD WINAPI ServiceControlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID /*context*/)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
        g_status.dwCurrentState = SERVICE_STOPPED;
        g_status.dwWin32ExitCode = 0;
        g_status.dwServiceSpecificExitCode = 0;
        g_status.dwCheckPoint = 0;
        g_status.dwWaitHint = 0;
        // The loop ends within one round; a loop that never ran is not waited for.
        ServiceBridge().Stop();
        while (ServiceBridge().LoopRunning())
            Sleep(kStopPollMilliseconds);
        if (g_statusHandle != nullptr)
            SetServiceStatus(g_statusHandle, &g_status);
        break;
    case SERVICE_CONTROL_PAUSE:
        g_status.dwCurrentState = SERVICE_PAUSED;
        break;
    case SERVICE_CONTROL_CONTINUE:
        g_status.dwCurrentState = SERVICE_RUNNING;
        break;
    case SERVICE_CONTROL_DEVICEEVENT:
        if (eventType == DBT_DEVICEARRIVAL && IsKeyInterfaceName(static_cast<const DEV_BROADCAST_HDR*>(eventData))) {
            WriteServiceLog("device insert \n");
            LaunchClientInUserSession();
        } else if (eventType == DBT_DEVICEREMOVECOMPLETE &&
                   IsKeyInterfaceName(static_cast<const DEV_BROADCAST_HDR*>(eventData))) {
            WriteServiceLog("device removed \n");
        }
        break;
    default:
        break;
    }
    return NO_ERROR;
}

void WINAPI ServiceMain(DWORD /*argc*/, LPSTR* /*argv*/)
{
    g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS;
    g_status.dwCurrentState = SERVICE_START_PENDING;
    g_status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    g_status.dwWin32ExitCode = 0;
    g_status.dwServiceSpecificExitCode = 0;
    g_status.dwCheckPoint = 0;
    g_status.dwWaitHint = 0;
    g_statusHandle = RegisterServiceCtrlHandlerExA(kServiceName, ServiceControlHandler, nullptr);
    if (g_statusHandle == nullptr) {
        OutputDebugStringA("In ServiceDispatch, RegisterServiceCtrlHandler Error\n");
        return;
    }
    RegisterKeyNotifications();
    g_status.dwCurrentState = SERVICE_RUNNING;
    g_status.dwCheckPoint = 0;
    g_status.dwWaitHint = 0;
    if (!SetServiceStatus(g_statusHandle, &g_status)) {
        OutputDebugStringA("In ServiceDispatch,ServiceMain, SetService Status Error\n");
        return;
    }
    BeginReqAnsCircle();
}
