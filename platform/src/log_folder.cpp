// The kept answer to "does the log folder exist" (see platform/log_folder.h).
#include "platform/log_folder.h"

#include "log_folder_side.h"

#include <atomic>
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
    // The same answer for "does it exist", read without the lock (every run-log line of a
    // small call asks): the setting it is for, and when it was checked with whether the
    // folder existed and whether the answer holds. The setting is compared by address: a
    // value set again is a new text (the lock's way compares the text once a second).
    std::atomic<const char*> quickSetting{nullptr};
    std::atomic<std::uint64_t> quickAnswer{0};
};

constexpr std::uint64_t kQuickValid = std::uint64_t(1) << 33;
constexpr std::uint64_t kQuickExists = std::uint64_t(1) << 32;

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
        // The answer goes out of date first, so no reader pairs the new setting with it.
        kept.quickAnswer.store(0, std::memory_order_release);
        kept.quickSetting.store(setting, std::memory_order_release);
        kept.quickAnswer.store(kQuickValid | (kept.exists ? kQuickExists : 0) | now, std::memory_order_release);
    }
    if (kept.exists && folder != nullptr)
        *folder = kept.folder;
    return kept.exists;
}

// The kept answer without the lock, when it is for this setting and fresh.
bool QuickAnswer(const char* setting, bool& exists)
{
    const KeptAnswer& kept = Kept();
    const std::uint64_t answer = kept.quickAnswer.load(std::memory_order_acquire);
    if ((answer & kQuickValid) == 0 || kept.quickSetting.load(std::memory_order_acquire) != setting ||
        kept.quickAnswer.load(std::memory_order_acquire) != answer)
        return false;
    if (detail::MonotonicMilliseconds() - static_cast<std::uint32_t>(answer) >= kLogFolderKeptMilliseconds)
        return false;
    exists = (answer & kQuickExists) != 0;
    return true;
}

}  // namespace

bool LogFolderExists()
{
    try {
        bool exists = false;
        const char* setting = detail::LogFolderSetting();
        if (setting != nullptr && QuickAnswer(setting, exists))
            return exists;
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
