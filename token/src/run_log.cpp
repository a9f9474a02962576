// The run log. Each call appends to the file in one write between its own open and close,
// with no lock, size limit or time stamp: processes that share the file interleave whole
// calls, not parts of them.
#include "run_log.h"

#include "platform/log_folder.h"

#include <cstdio>
#include <string>

namespace {

constexpr char kLogFile[] = "ZEUK_lib.log";
constexpr char kDumpPrefix[] = "            ";  // 12 blanks before every dump line

void Append(const std::string& text) noexcept
{
    try {
        std::string path;
        if (!platform::LogFilePath(kLogFile, path))
            return;
        std::FILE* file = platform::OpenLogFile(path);
        if (file == nullptr)
            return;
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    } catch (...) {
        // A line that cannot be built is dropped like one that cannot be written.
    }
}

}  // namespace

void wnrLogLine(const char* text) noexcept
{
    if (text == nullptr || !platform::LogFolderExists())
        return;
    try {
        Append(std::string(text) + "\n");
    } catch (...) {
    }
}

void wnrLogCode(std::uint32_t value) noexcept
{
    if (!platform::LogFolderExists())
        return;
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x\n", static_cast<unsigned>(value));
    try {
        Append(text);
    } catch (...) {
    }
}

void wnrLogHex(const std::uint8_t* buffer, std::uint32_t length) noexcept
{
    if ((buffer == nullptr && length != 0) || !platform::LogFolderExists())
        return;
    try {
        static const char kDigits[] = "0123456789ABCDEF";
        std::string text(kDumpPrefix);
        text.reserve(sizeof kDumpPrefix + length * 3 + (length / 16 + 1) * sizeof kDumpPrefix);
        for (std::uint32_t i = 0; i < length; ++i) {
            text += kDigits[buffer[i] >> 4];
            text += kDigits[buffer[i] & 0x0F];
            text += ' ';
            if (i % 16 == 15) {
                text += '\n';
                text += kDumpPrefix;
            }
        }
        text += '\n';
        Append(text);
    } catch (...) {
    }
}

void wnrLogBuffer(const std::uint8_t* buffer, std::uint32_t length, bool secret) noexcept
{
    if (secret)
        wnrLogCode(length);
    else
        wnrLogHex(buffer, length);
}
