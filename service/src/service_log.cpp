// The service log. A file that cannot be opened for appending is created instead; when
// neither works (the folder is missing) the text is dropped.
#include "service_log.h"

#include "platform/log_folder.h"

#include <cstdio>
#include <string>

namespace {

constexpr char kLogFile[] = "Service.log";

void Append(const char* text, std::size_t length) noexcept
{
    try {
        std::string path;
        if (!platform::LogFilePath(kLogFile, path))
            return;
        std::FILE* file = std::fopen(path.c_str(), "a+");
        if (file == nullptr)
            file = std::fopen(path.c_str(), "wb");
        if (file == nullptr)
            return;
        std::fwrite(text, 1, length, file);
        std::fclose(file);
    } catch (...) {
        // A path that cannot be built is a log that cannot be written.
    }
}

}  // namespace

void WriteServiceLog(const char* text) noexcept
{
    if (text == nullptr || !platform::LogFolderExists())
        return;
    std::size_t length = 0;
    while (text[length] != '\0')
        ++length;
    Append(text, length);
}

void WriteServiceLogHex(const std::uint8_t* buffer, std::uint32_t length) noexcept
{
    if ((buffer == nullptr && length != 0) || !platform::LogFolderExists())
        return;
    try {
        static const char kDigits[] = "0123456789ABCDEF";
        std::string text;
        text.reserve(length * 3 + (length / 16) * 15 + 1);
        for (std::uint32_t i = 0; i < length; ++i) {
            text += kDigits[buffer[i] >> 4];
            text += kDigits[buffer[i] & 0x0F];
            text += ' ';
            if ((i + 1) % 16 == 0)
                text += "\n              ";
        }
        text += '\n';
        Append(text.data(), text.size());
    } catch (...) {
    }
}

void WriteServiceLogU32(std::uint32_t value) noexcept
{
    if (!platform::LogFolderExists())
        return;
    char text[16];
    const int n = std::snprintf(text, sizeof text, " 0x%08x\n", static_cast<unsigned>(value));
    if (n > 0)
        Append(text, static_cast<std::size_t>(n));
}
