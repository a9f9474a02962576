// Kerno_ZEUK_srv: the device service program. Without arguments it runs under the
// service control manager; "-i" installs it and "-d" removes it; anything else prints
// the usage line. It always returns 0.
#include "service_host.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc < 2) {
        // The dispatcher table takes a writable name.
        char name[64];
        std::snprintf(name, sizeof name, "%s", kServiceName);
        SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
        StartServiceCtrlDispatcherA(table);
        return 0;
    }
    if (std::strcmp(argv[1], "-i") == 0) {
        std::printf(InstallService() ? "Install successfully\r" : "Install failed\r");
    } else if (std::strcmp(argv[1], "-d") == 0) {
        std::printf(UninstallService() ? "Delete service successfully\n" : "Delete failed\n");
    } else {
        // The commas are full-width (U+FF0C), written in code page 936 (A3 AC) whatever
        // the console's code page.
        std::printf("Error parameter\xA3\xAC-i install\xA3\xAC-d delete\n");
    }
    return 0;
}
