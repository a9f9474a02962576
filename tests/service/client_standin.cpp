// A stand-in for the management client, put at the client's fixed path by the service's
// tests: each start appends its command line, as the program received it, to
// "launched.txt" beside the program. Started with "--stay" it stands in for the user's
// shell instead and only waits (up to two minutes) to be ended.
#include <windows.h>

#include <cstdio>
#include <cstring>

int main()
{
    const char* commandLine = GetCommandLineA();
    if (std::strstr(commandLine, "--stay") != nullptr) {
        Sleep(120000);
        return 0;
    }
    char path[MAX_PATH + 16] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return 1;
    char* slash = std::strrchr(path, '\\');
    if (slash == nullptr)
        return 1;
    std::strcpy(slash + 1, "launched.txt");
    std::FILE* file = std::fopen(path, "ab");
    if (file == nullptr)
        return 1;
    std::fprintf(file, "[%s]\n", commandLine);
    std::fclose(file);
    return 0;
}
