// Stands in for the web browser in the client's tests: appends "<process id> <command
// line>" to the file that ZEUK_BROWSER_LOG names, then waits to be ended.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain()
{
    wchar_t path[MAX_PATH] = {};
    if (GetEnvironmentVariableW(L"ZEUK_BROWSER_LOG", path, MAX_PATH) == 0)
        return 2;
    if (FILE* log = _wfopen(path, L"a")) {
        std::fwprintf(log, L"%lu %ls\n", GetCurrentProcessId(), GetCommandLineW());
        std::fclose(log);
    }
    Sleep(INFINITE);
    return 0;
}
