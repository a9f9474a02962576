// The kept answer to "does the log folder exist" (see platform/log_folder.h).
#include "platform/log_folder.h"

#include "log_folder_side.h"

#include <mutex>

namespace platform {

namespace {

struct KeptAnswer {
    std::mutex lock;
    bool valid = false;
    std::string setting;       // the setting the answer is for
    std::string folder;        // the same with a trailing separator
    std::uint32_t checkedAt = 0;
    bool exists = false;
};

KeptAnswer& Kept()
{
    static KeptAnswer* kept = new KeptAnswer;  // never destroyed: loggers run at unload too
    return *kept;
}

// The folder's path when it exists, else false.
bool ExistingFolder(std::string* folder)
{
    const char* setting = detail::LogFolderSetting();
    if (setting == nullptr)
        return false;
    KeptAnswer& kept = Kept();
    const std::lock_guard<std::mutex> hold(kept.lock);
    const std::uint32_t now = detail::MonotonicMilliseconds();
    if (!kept.valid || now - kept.checkedAt >= kLogFolderKeptMilliseconds || kept.setting != setting) {
        kept.setting = setting;
        kept.folder = setting;
        if (kept.folder.back() != '/' && kept.folder.back() != '\\')
            kept.folder += '/';
        kept.exists = detail::IsDirectory(setting);
        kept.checkedAt = now;
        kept.valid = true;
    }
    if (kept.exists && folder != nullptr)
        *folder = kept.folder;
    return kept.exists;
}

}  // namespace

bool LogFolderExists()
{
    try {
        return ExistingFolder(nullptr);
    } catch (...) {
        return false;  // no memory for the setting's copy: no log
    }
}

bool LogFilePath(const char* fileName, std::string& path)
{
    path.clear();
    try {
        if (!ExistingFolder(&path))
            return false;
        path += fileName;
        return true;
    } catch (...) {
        path.clear();
        return false;
    }
}

}  // namespace platform
