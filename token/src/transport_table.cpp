// Device types and their transports. HID keys of the maker's family travel as HID
// reports; the mass-storage keys join this table with their transports (10X frames for
// types 35 to 39, session frames for type 34). Types 1, 17, 18 and 33 are known to callers
// but have no transport here, by design.
#include "transport_table.h"

#include "hid_transport.h"

namespace {

const WnrTransport kHidTransport = {wnrHidConnect, wnrHidTransmit, true};

struct TypeRow {
    std::uint8_t type;
    const WnrTransport* transport;
};

const TypeRow kTypes[] = {
    {WNR_DEVICE_TYPE_HID, &kHidTransport},
    {WNR_DEVICE_TYPE_HID_BUTTON, &kHidTransport},
};

}  // namespace

const WnrTransport* wnrTransportOf(std::uint8_t deviceType) noexcept
{
    for (const TypeRow& row : kTypes)
        if (row.type == deviceType)
            return row.transport;
    return nullptr;
}
