// The device model's container helpers for the container picker: listing a key's
// containers, making one current by its name, and creating one from a record. Each runs
// one locked sequence, connect to disconnect, and leaves a failing token status in the
// last token error.
#include "client/device.h"
#include "client/device_lock.h"

#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

int CWenraDevice::ListContainerNames(WNR_CONTAINER_INFO* records, std::uint32_t& count)
{
    const std::uint32_t room = std::min(count, kMaxContainers);
    count = 0;
    DeviceLock lock;
    if (!lock.Acquired() || !Connect())
        return -1;
    std::uint32_t listed = 0;
    const bool ok = ListRecords(listed, room, [&] { return wnrTokenListContainers(&m_record, records, &listed); });
    Disconnect();
    if (!ok)
        return -1;
    count = listed;
    return 0;
}

int CWenraDevice::SelectContainerByName(const char* name)
{
    SetLastTokenError(0);
    if (!name)
        return -1;
    WNR_CONTAINER_INFO records[kMaxContainers]{};
    std::uint32_t count = kMaxContainers;
    if (ListContainerNames(records, count) != 0)
        return -1;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The record's name may fill its field without a terminator.
        const std::size_t length = strnlen(records[i].name, sizeof(records[i].name));
        if (length == std::strlen(name) && std::memcmp(records[i].name, name, length) == 0) {
            m_currentContainer = records[i];
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool CWenraDevice::NewContainer(const WNR_CONTAINER_INFO& record)
{
    DeviceLock lock;
    if (!lock.Acquired() || !Connect())
        return false;
    WNR_STATUS status = wnrTokenSelectPkiWorkDF(&m_record, 0);
    WNR_CONTAINER_INFO copy = record;
    if (status == WNR_OK)
        status = wnrTokenNewContainer(&m_record, &copy);
    if (status != WNR_OK)
        SetLastTokenError(status);
    Disconnect();
    return status == WNR_OK;
}

std::string NewGuidContainerName()
{
    GUID guid{};
    CoCreateGuid(&guid);
    char name[40] = {};
    std::snprintf(name, sizeof(name), "%08lX-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return name;
}
