// Device types and their transports. HID keys of the maker's family travel as HID
// reports, its mass-storage keys as 10X frames (types 35 to 39), and the display key of
// type 34 as session frames, which have no 6Cxx resend. Types 1, 17, 18 and 33 are known
// to callers but have no transport here, by design.
#include "transport_table.h"

#include "hid_transport.h"
#include "session_transport.h"
#include "tenx_transport.h"

namespace {

const WnrTransport kHidTransport = {wnrHidConnect, wnrHidTransmit, true, nullptr};
const WnrTransport kTenXTransport = {wnrMassConnect, wnrMassTransmit, true, nullptr};
const WnrTransport kSessionTransport = {wnrSessionConnect, wnrSessionTransmit, false, wnrSessionResume};

struct TypeRow {
    std::uint8_t type;
    const WnrTransport* transport;
};

const TypeRow kTypes[] = {
    {WNR_DEVICE_TYPE_HID, &kHidTransport},
    {WNR_DEVICE_TYPE_HID_BUTTON, &kHidTransport},
    {WNR_DEVICE_TYPE_MASS_DISPLAY, &kSessionTransport},
    {WNR_DEVICE_TYPE_MASS_519_BUTTON, &kTenXTransport},
    {WNR_DEVICE_TYPE_MASS_519, &kTenXTransport},
    {WNR_DEVICE_TYPE_MASS_520_BUTTON, &kTenXTransport},
    {WNR_DEVICE_TYPE_MASS_520, &kTenXTransport},
    {WNR_DEVICE_TYPE_MASS_372_DISPLAY, &kTenXTransport},
};

}  // namespace

const WnrTransport* wnrTransportOf(std::uint8_t deviceType) noexcept
{
    for (const TypeRow& row : kTypes)
        if (row.type == deviceType)
            return row.transport;
    return nullptr;
}
