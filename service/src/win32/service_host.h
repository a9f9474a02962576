// The device service as a Windows service: installation and removal, the entry point the
// service control manager calls, its control handler with the device-interface
// notifications, and the start of the management client in the user's session when a
// key arrives.
#pragma once

#include <windows.h>
#include <dbt.h>

// The service's name, also its display name: the 64-bit build's ends in "(X64)".
extern const char kServiceName[];
// The management client that an arriving key starts, and its command line.
extern const char kClientProgram[];
extern const char kClientCommandLine[];

// 1 on success, 0 on failure (printed with the error code).
int InstallService();
int UninstallService();

void WINAPI ServiceMain(DWORD argc, LPSTR* argv);
DWORD WINAPI ServiceControlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);
// The status record the handler reports; the last state it stored, for a look from tests.
const SERVICE_STATUS& ServiceStatusRecord();

// Disk, CD-ROM and HID interface notifications on the service status handle; false at
// the first class that cannot be registered.
bool RegisterKeyNotifications();

// 1 when the broadcast record names a key's interface (key_arrival.h); 0 for records of
// any other kind or too short to hold their name.
int IsKeyInterfaceName(const DEV_BROADCAST_HDR* record);

// Finds the first process whose executable name equals exeName (letter case aside) and
// opens its token; 1 with the token, 0 when none is found or it cannot be opened.
int OpenProcessTokenByName(HANDLE* token, const char* exeName);
// Starts kClientProgram with kClientCommandLine under the token of the user's shell
// ("EXPLORER.EXE"); nothing when no user shell runs. The outcome is not reported.
void LaunchClientInUserSession();
