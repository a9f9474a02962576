// Run log of the provider (see csp_log.h).
#include "csp_log.h"

#include "platform/log_folder.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// Each of the three writers appends to one shared text file by the same path: return at once if
// the log folder is missing, save the thread's last error, open the file, write, close. No file
// stays open between calls, so no start or stop step is needed. A file that cannot be opened drops
// the entry silently, since callers get no status.
const char kLogFileName[] = "zeuk372_csp.log";

// Logging never changes the thread's last error: entry points log after they set it,
// and so does the unload that follows a failed acquisition.
class CKeepLastError {
public:
    CKeepLastError() : m_error(GetLastError()) {}
    ~CKeepLastError() { SetLastError(m_error); }

private:
    DWORD m_error;
};

FILE* OpenLog()
{
    std::string path;
    if (!platform::LogFilePath(kLogFileName, path))
        return nullptr;
    FILE* file = std::fopen(path.c_str(), "a+");
    if (file == nullptr)
        file = std::fopen(path.c_str(), "wb");
    return file;
}

}  // namespace

void CspLogText(const char* text)
{
    if (!platform::LogFolderExists())
        return;
    // Stands before the open so that its destructor covers both exits below, restoring the error
    // after fopen or fclose may have changed it.
    CKeepLastError keep;
    FILE* file = OpenLog();
    if (file == nullptr)
        return;
    SYSTEMTIME now;
    GetLocalTime(&now);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond);
    std::fprintf(file, "%s  %s\n", stamp, text != nullptr ? text : "");
    std::fclose(file);
}

void CspLogValue(std::uint32_t value)
{
    if (!platform::LogFolderExists())
        return;
    CKeepLastError keep;
    FILE* file = OpenLog();
    if (file == nullptr)
        return;
    std::fprintf(file, "0x%08x\n", static_cast<unsigned>(value));
    std::fclose(file);
}

void CspLogHex(const std::uint8_t* bytes, std::size_t length)
{
    if (!platform::LogFolderExists())
        return;
    CKeepLastError keep;
    FILE* file = OpenLog();
    if (file == nullptr)
        return;
    std::fputs("            ", file);
    // A null pointer skips the loop whatever the length, leaving a row of blanks only.
    for (std::size_t i = 0; bytes != nullptr && i < length; ++i) {
        std::fprintf(file, "%02X ", bytes[i]);
        // The second test stops an empty last row: 16 bytes fill one row, 17 start a second.
        if ((i + 1) % 16 == 0 && i + 1 < length)
            std::fputs("\n            ", file);
    }
    std::fputs("\n", file);
    std::fclose(file);
}
