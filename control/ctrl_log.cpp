// Run log of the browser control (see ctrl_log.h).
#include "control/ctrl_log.h"

#include "platform/log_folder.h"

#include <cstdio>
#include <string>

namespace {

// Appends log output piece by piece: the public functions choose a format and hand Append either a
// text or a code, and Append opens, writes and closes the file on each call without letting a
// failure reach the caller.
const char kLogFileName[] = "Kerno_Ctrl.log";

void Append(const char* format, const char* text, std::uint32_t code) noexcept
{
    if (!platform::LogFolderExists())
        return;
    try {
        std::string path;
        if (!platform::LogFilePath(kLogFileName, path))
            return;
        std::FILE* file = platform::OpenLogFile(path);
        if (file == nullptr)
            file = std::fopen(path.c_str(), "wb");
        if (file == nullptr)
            return;  // a line that cannot be written is dropped
        // A null text selects the code, so LogText and LogLine turn null into "" to keep "%s" from
        // receiving a number.
        if (text != nullptr)
            std::fprintf(file, format, text);
        else
            std::fprintf(file, format, static_cast<unsigned>(code));
        std::fclose(file);
    } catch (...) {
    }
}

}  // namespace

void LogText(const char* text) noexcept
{
    Append("%s", text != nullptr ? text : "", 0);
}

void LogLine(const char* text) noexcept
{
    Append("--->%s\n", text != nullptr ? text : "", 0);
}

void LogCode(std::int32_t code) noexcept
{
    Append(" 0x%08x\n", nullptr, static_cast<std::uint32_t>(code));
}
