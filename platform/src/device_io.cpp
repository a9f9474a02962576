// Chooses the side of every device call: the virtual key while ZEUK_VKEY names its
// daemon, the operating system's devices otherwise. The choice is made per call so that
// a process never mixes the two within one call, and a test can switch between them.
#include "device_io_sides.h"

namespace platform {

namespace {

// The answer has a side effect: when it is true, the virtual side has already been given the
// address, so the caller can go straight to a detail::virt function. Every public call below asks
// again and keeps no earlier choice.
bool UseVirtualKey()
{
    const std::string address = detail::VirtualKeyAddress();
    if (address.empty())
        return false;
    // A malformed address is handed over too. The virtual side then fails the call, and the
    // operating system's devices are not used in its place.
    detail::virt::UseAddress(address);
    return true;
}

}  // namespace

DeviceStatus CheckDeviceSide()
{
    // On the operating system's side 0 means only that no daemon is needed; it does not say that a
    // key is plugged in.
    return UseVirtualKey() ? detail::virt::Reach() : 0;
}

DeviceStatus ListHidInterfaces(std::size_t maxInterfaces, std::vector<HidInterface>& found)
{
    found.clear();
    return UseVirtualKey() ? detail::virt::ListHidInterfaces(maxInterfaces, found)
                           : detail::os::ListHidInterfaces(maxInterfaces, found);
}

DeviceStatus OpenHid(const std::string& path, DeviceHandle& handle)
{
    // Reset before the side is chosen, so a failed open does not leave the caller with the value
    // of an earlier handle.
    handle = kNoDevice;
    return UseVirtualKey() ? detail::virt::OpenHid(path, handle) : detail::os::OpenHid(path, handle);
}

// Nothing here records which side opened a handle; it goes to the side chosen now. ZEUK_VKEY must
// therefore stay set, or stay unset, from the open to the close.
DeviceStatus HidWriteReport(DeviceHandle handle, const std::uint8_t* report, std::size_t length)
{
    // A null report with length 0 passes this check and is left to the chosen side to judge.
    if (report == nullptr && length != 0)
        return kDeviceInvalidParameter;
    return UseVirtualKey() ? detail::virt::HidWriteReport(handle, report, length)
                           : detail::os::HidWriteReport(handle, report, length);
}

DeviceStatus HidReadReport(DeviceHandle handle, std::uint8_t* buffer, std::size_t capacity, std::size_t& length)
{
    // Set before the parameter check, so a refused call also reports 0 bytes read.
    length = 0;
    if (buffer == nullptr && capacity != 0)
        return kDeviceInvalidParameter;
    return UseVirtualKey() ? detail::virt::HidReadReport(handle, buffer, capacity, length)
                           : detail::os::HidReadReport(handle, buffer, capacity, length);
}

DeviceStatus HidFlush(DeviceHandle handle)
{
    return UseVirtualKey() ? detail::virt::HidFlush(handle) : detail::os::HidFlush(handle);
}

DeviceStatus ListStorageInterfaces(StorageClass storageClass, std::size_t maxInterfaces,
                                   std::vector<std::string>& paths)
{
    paths.clear();
    return UseVirtualKey() ? detail::virt::ListStorageInterfaces(storageClass, maxInterfaces, paths)
                           : detail::os::ListStorageInterfaces(storageClass, maxInterfaces, paths);
}

DeviceStatus OpenStorage(const std::string& path, DeviceHandle& handle)
{
    handle = kNoDevice;
    return UseVirtualKey() ? detail::virt::OpenStorage(path, handle) : detail::os::OpenStorage(path, handle);
}

DeviceStatus ScsiPassThrough(DeviceHandle handle, const ScsiRequest& request, ScsiOutcome& outcome)
{
    // A refused request leaves a default outcome, not the one of the caller's previous command.
    outcome = ScsiOutcome{};
    // Checked once here so both sides see only well-formed requests.
    if (request.cdb == nullptr || request.cdbLength == 0 || request.cdbLength > kScsiMaxCdb)
        return kDeviceInvalidParameter;
    // The direction decides which buffer must be present: Out looks at dataOut only and In at
    // dataIn only, and either may be null when dataLength is 0.
    switch (request.direction) {
    case ScsiDirection::None:
        if (request.dataLength != 0)
            return kDeviceInvalidParameter;
        break;
    case ScsiDirection::Out:
        if (request.dataOut == nullptr && request.dataLength != 0)
            return kDeviceInvalidParameter;
        break;
    case ScsiDirection::In:
        if (request.dataIn == nullptr && request.dataLength != 0)
            return kDeviceInvalidParameter;
        break;
    // An enum class can hold a value outside its enumerators through a cast; such a direction is
    // refused here.
    default:
        return kDeviceInvalidParameter;
    }
    // Any transfer other than Buffered gets the larger-path limit kScsiMaxData for the moment,
    // even an unknown value, which the next test refuses. A dataLength equal to the limit is
    // accepted, one byte more is not.
    const std::size_t limit =
        request.transfer == ScsiTransfer::Buffered ? kScsiMaxBufferedData : kScsiMaxData;
    if (request.dataLength > limit ||
        (request.transfer != ScsiTransfer::Buffered && request.transfer != ScsiTransfer::Direct))
        return kDeviceInvalidParameter;
    return UseVirtualKey() ? detail::virt::ScsiPassThrough(handle, request, outcome)
                           : detail::os::ScsiPassThrough(handle, request, outcome);
}

DeviceStatus CloseDevice(DeviceHandle handle)
{
    return UseVirtualKey() ? detail::virt::CloseDevice(handle) : detail::os::CloseDevice(handle);
}

}  // namespace platform
