// The bank page's browser.
#include "client/browser_launcher.h"

#include <shlobj.h>

#include <cwchar>

// Starts a browser on a page and keeps its process handle for later checks. LaunchBrowser takes
// the registry's command, or builds one for Internet Explorer when that cannot be read, and
// BuildBrowserCommandLine puts the page in place of the command's arguments. The caller holds the
// handle between calls and passes it to IsBrowserRunning and TerminateBrowser.
const wchar_t* const kBankPage = L"https://www.example.com/";

namespace {

constexpr std::size_t kLine = 256;

// The first value of the classes root's "http\shell\open\command", a text of at most 256
// bytes that the registry ended with a NUL. The key is opened with full access, which a
// user without write access to it does not get.
bool ReadBrowserCommand(wchar_t (&command)[kLine])
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"http\\shell\\open\\command", 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return false;
    wchar_t name[256];
    DWORD nameLength = 256;
    BYTE data[256 + sizeof(wchar_t)] = {};
    DWORD size = 256;
    DWORD type = 0;
    // A longer value fails here with ERROR_MORE_DATA, which sends LaunchBrowser to Internet
    // Explorer. The 256 bytes are at most 128 characters, so the copy fits command.
    const LONG status = RegEnumValueW(key, 0, name, &nameLength, nullptr, &type, data, &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || size < sizeof(wchar_t) ||
        size % sizeof(wchar_t) != 0)
        return false;
    const wchar_t* text = reinterpret_cast<const wchar_t*>(data);
    const std::size_t count = size / sizeof(wchar_t);
    if (text[count - 1] != L'\0')
        return false;
    std::wcscpy(command, text);
    return true;
}

}  // namespace

bool BuildBrowserCommandLine(const wchar_t* command, const wchar_t* page, wchar_t (&line)[256])
{
    const std::size_t length = std::wcslen(command);
    if (length < 1)
        return false;
    // The search starts past the opening quote, and everything from the closing one on is dropped:
    // "C:\a.exe" "%1" gives executable = 9, and a page of 24 characters then needs 9 + 3 + 24 + 1
    // + 1 = 38 places.
    const wchar_t* quote = std::wcschr(command + 1, L'"');
    if (!quote)
        return false;
    const std::size_t executable = static_cast<std::size_t>(quote - command);
    const std::size_t pageLength = std::wcslen(page);
    // executable, "\" \"", page, "\"" and the NUL
    if (executable + 3 + pageLength + 1 + 1 > kLine)
        return false;
    std::wmemcpy(line, command, executable);
    line[executable] = L'\0';
    std::wcscat(line, L"\" \"");
    std::wcscat(line, page);
    std::wcscat(line, L"\"");
    return true;
}

int GetProgramFilesFolder(wchar_t* path)
{
    PIDLIST_ABSOLUTE folder = nullptr;
    if (FAILED(SHGetFolderLocation(nullptr, CSIDL_PROGRAM_FILES, nullptr, 0, &folder)))
        return 1;
    wchar_t found[MAX_PATH] = {};
    const BOOL ok = SHGetPathFromIDListW(folder, found);
    CoTaskMemFree(folder);
    if (!ok)
        return 1;
    std::wcscpy(path, found);
    return 0;
}

int LaunchBrowser(HANDLE& browserProcess, const wchar_t* page)
{
    wchar_t command[kLine] = {};
    if (!ReadBrowserCommand(command)) {
        wchar_t folder[MAX_PATH] = {};
        if (GetProgramFilesFolder(folder) != 0)
            return 0;
        const wchar_t tail[] = L"\\Internet Explorer\\iexplore.exe\"";
        if (1 + std::wcslen(folder) + std::wcslen(tail) + 1 > kLine)
            return 0;
        // Quoted like a registry command, because BuildBrowserCommandLine looks for the closing
        // quote, which tail brings.
        command[0] = L'"';
        std::wcscpy(command + 1, folder);
        std::wcscat(command, tail);
    }
    wchar_t line[kLine] = {};
    if (!BuildBrowserCommandLine(command, page, line))
        return 0;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOWNORMAL;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line, so it gets the local array and not a
    // constant text.
    if (CreateProcessW(nullptr, line, nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr, nullptr, &startup,
                       &process)) {
        CloseHandle(process.hThread);
        // The old handle is closed only once a new process runs; after a failed start the caller
        // keeps what it had.
        if (browserProcess)
            CloseHandle(browserProcess);
        browserProcess = process.hProcess;
    }
    return 0;
}

bool IsBrowserRunning(HANDLE browserProcess)
{
    DWORD code = 0;
    return browserProcess && GetExitCodeProcess(browserProcess, &code) && code == STILL_ACTIVE;
}

// Ends the process at once with exit code 0. The handle stays open and remains the caller's.
void TerminateBrowser(HANDLE browserProcess)
{
    if (browserProcess)
        TerminateProcess(browserProcess, 0);
}
