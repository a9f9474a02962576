// The records' address space (see csp_record_space.h). Regions are reserved as they are
// needed and released only when the provider unloads; a record is carved at the next free
// address, and each page counts the live records on it. A page whose count falls to zero
// is decommitted once the next record can no longer land on it.
#include "csp_record_space.h"

#include "platform/secure_wipe.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace {

#ifdef _WIN64
constexpr std::uintptr_t kRegionBytes = std::uintptr_t(1) << 30;
#else
constexpr std::uintptr_t kRegionBytes = std::uintptr_t(16) << 20;
#endif
constexpr std::uintptr_t kAlignment = 16;

struct RecordSpace {
    RecordSpace() = default;
    RecordSpace(const RecordSpace&) = delete;
    RecordSpace& operator=(const RecordSpace&) = delete;
    // The module unloads: no record can be used any more (a host that loads the provider
    // again must not find the old regions' address space gone).
    ~RecordSpace()
    {
        for (std::uintptr_t region : regions)
            VirtualFree(reinterpret_cast<void*>(region), 0, MEM_RELEASE);
    }

    std::mutex lock;
    std::vector<std::uintptr_t> regions;
    std::uintptr_t pageSize = 0;
    std::uintptr_t next = 0;  // where the next record goes, in the current region
    std::uintptr_t end = 0;   // the current region's end
    std::map<std::uintptr_t, std::uint32_t> liveOnPage;
};

RecordSpace& Space()
{
    static RecordSpace space;
    return space;
}

std::uintptr_t PageOf(const RecordSpace& space, std::uintptr_t address) { return address & ~(space.pageSize - 1); }

void Decommit(std::uintptr_t page, std::uintptr_t size)
{
    VirtualFree(reinterpret_cast<void*>(page), size, MEM_DECOMMIT);
}

// True when a record may still be carved from this page.
bool StillOpen(const RecordSpace& space, std::uintptr_t page)
{
    return space.next < space.end && PageOf(space, space.next) == page;
}

bool NewRegion(RecordSpace& space)
{
    void* region = VirtualAlloc(nullptr, kRegionBytes, MEM_RESERVE, PAGE_NOACCESS);
    if (region == nullptr)
        return false;
    space.regions.push_back(reinterpret_cast<std::uintptr_t>(region));
    // The page the old region would have gone on with: nothing more lands on it.
    if (space.next < space.end) {
        const std::uintptr_t page = PageOf(space, space.next);
        if (space.liveOnPage.count(page) == 0 && space.next != page)
            Decommit(page, space.pageSize);
    }
    space.next = reinterpret_cast<std::uintptr_t>(region);
    space.end = space.next + kRegionBytes;
    return true;
}

}  // namespace

DWORD CspRecordAlloc(std::size_t size, void** out)
{
    if (out == nullptr)
        return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    const std::uintptr_t length = (static_cast<std::uintptr_t>(size) + kAlignment - 1) & ~(kAlignment - 1);
    if (length == 0 || length > kRegionBytes)
        return ERROR_INVALID_PARAMETER;
    RecordSpace& space = Space();
    std::lock_guard<std::mutex> guard(space.lock);
    if (space.pageSize == 0) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        space.pageSize = info.dwPageSize;
    }
    if (space.end - space.next < length && !NewRegion(space))
        return ERROR_NOT_ENOUGH_MEMORY;
    const std::uintptr_t record = space.next;
    const std::uintptr_t first = PageOf(space, record);
    const std::uintptr_t last = PageOf(space, record + length - 1);
    if (VirtualAlloc(reinterpret_cast<void*>(first), last - first + space.pageSize, MEM_COMMIT, PAGE_READWRITE) ==
        nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    for (std::uintptr_t page = first; page <= last; page += space.pageSize)
        ++space.liveOnPage[page];
    space.next = record + length;
    *out = reinterpret_cast<void*>(record);
    return 0;
}

void CspRecordFree(void* record, std::size_t size)
{
    if (record == nullptr)
        return;
    platform::SecureWipe(record, size);
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(record);
    const std::uintptr_t length = (static_cast<std::uintptr_t>(size) + kAlignment - 1) & ~(kAlignment - 1);
    RecordSpace& space = Space();
    std::lock_guard<std::mutex> guard(space.lock);
    const std::uintptr_t last = PageOf(space, start + length - 1);
    for (std::uintptr_t page = PageOf(space, start); page <= last; page += space.pageSize) {
        auto found = space.liveOnPage.find(page);
        if (found == space.liveOnPage.end() || --found->second != 0)
            continue;
        space.liveOnPage.erase(found);
        if (!StillOpen(space, page))
            Decommit(page, space.pageSize);
    }
}
