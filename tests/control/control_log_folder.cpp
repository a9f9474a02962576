// The run-log folder of the control's tests (see control_log_folder.h).
#include "control_log_folder.h"

#include "platform/log_folder.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

const char kLogName[] = "Kerno_Ctrl.log";

}  // namespace

CControlLogFolder::CControlLogFolder(bool present)
{
#ifdef _WIN32
    m_folder = "c:\\ZEUK";
    std::remove(LogPath().c_str());
    RemoveDirectoryA(m_folder.c_str());
    if (present && CreateDirectoryA(m_folder.c_str(), nullptr))
        Sleep(platform::kLogFolderKeptMilliseconds + 100);  // the control keeps "no folder" up to a second
#else
    char pattern[] = "/tmp/zeuk-ctrl-log-XXXXXX";
    const char* made = mkdtemp(pattern);
    m_folder = made != nullptr ? made : "/tmp/zeuk-ctrl-log-missing";
    if (!present)
        rmdir(m_folder.c_str());
    setenv("ZEUK_LOG_DIR", m_folder.c_str(), 1);
#endif
}

CControlLogFolder::~CControlLogFolder()
{
    std::remove(LogPath().c_str());
#ifdef _WIN32
    // The token library logs there too while the folder exists (its serial-number query,
    // for one); a file left behind would keep the folder for the tests after.
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((m_folder + "\\*").c_str(), &found);
    for (BOOL more = search != INVALID_HANDLE_VALUE; more; more = FindNextFileA(search, &found))
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            DeleteFileA((m_folder + "\\" + found.cFileName).c_str());
    if (search != INVALID_HANDLE_VALUE)
        FindClose(search);
    RemoveDirectoryA(m_folder.c_str());
#else
    rmdir(m_folder.c_str());
    unsetenv("ZEUK_LOG_DIR");
#endif
}

std::string CControlLogFolder::LogPath() const
{
#ifdef _WIN32
    return m_folder + "\\" + kLogName;
#else
    return m_folder + "/" + kLogName;
#endif
}

std::string CControlLogFolder::ReadLog() const
{
    std::ifstream file(LogPath(), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    // The log is a text file: under Windows every line feed is written as CR LF.
    std::string lines;
    for (char c : text.str()) {
        if (c != '\r')
            lines += c;
    }
    return lines;
}

bool CControlLogFolder::LogExists() const
{
    std::ifstream file(LogPath(), std::ios::binary);
    return file.good();
}
