// Starting the management client in the logged-on user's session. The service runs as
// LocalSystem in session 0; the token of the user's shell puts the client into the
// user's session and desktop. The client is single-instance, so a start while one runs
// ends at once, and every recognised arrival may start it.
#include "service_host.h"

#include <tlhelp32.h>

#include <cstring>

const char kClientProgram[] = "C:\\Program Files\\ZEMV\\Kerno_ZEUK_Client.exe";
const char kClientCommandLine[] = " /min";

namespace {

// Copies text into out (size bytes, always ended), with ASCII letters upper-cased.
void UpperCopy(char* out, std::size_t size, const char* text)
{
    std::size_t i = 0;
    for (; i + 1 < size && text[i] != '\0'; ++i) {
        const char c = text[i];
        out[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    out[i] = '\0';
}

}  // namespace

int OpenProcessTokenByName(HANDLE* token, const char* exeName)
{
    if (token == nullptr || exeName == nullptr)
        return 0;
    *token = nullptr;
    char wanted[MAX_PATH];
    UpperCopy(wanted, sizeof wanted, exeName);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    int opened = 0;
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        char name[MAX_PATH];
        UpperCopy(name, sizeof name, entry.szExeFile);
        if (std::strcmp(name, wanted) != 0)
            continue;
        // The first match decides, whether its token opens or not.
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, entry.th32ProcessID);
        if (process != nullptr) {
            opened = OpenProcessToken(process, TOKEN_ALL_ACCESS, token) ? 1 : 0;
            CloseHandle(process);
        }
        break;
    }
    CloseHandle(snapshot);
    return opened;
}

void LaunchClientInUserSession()
{
    HANDLE token = nullptr;
    if (!OpenProcessTokenByName(&token, "EXPLORER.EXE"))
        return;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    char desktop[] = "winsta0\\default";
    startup.lpDesktop = desktop;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOWNORMAL;
    PROCESS_INFORMATION started = {};
    char commandLine[sizeof kClientCommandLine];
    std::memcpy(commandLine, kClientCommandLine, sizeof commandLine);
    if (CreateProcessAsUserA(token, kClientProgram, commandLine, nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                             nullptr, &startup, &started)) {
        CloseHandle(started.hThread);
        CloseHandle(started.hProcess);
    }
    CloseHandle(token);
}
