// Fuzz target over what a HID key sends back: the input reports of an answer (through the
// whole command layer: exchange, line decryption, GET RESPONSE, 6Cxx resend) and the
// enciphered answer alone; and, the other way, command wrapping. The first input byte
// picks the target, the line flag and the answer capacity; the rest is the device's side.
//
// Invariants beyond "no crash, no read or write outside a buffer":
//   - a success fits the caller's buffer, ends with a status word and, with line
//     decryption, holds no more data than were deciphered;
//   - a 234 names a length above the capacity;
//   - a wrapped command deciphers back to its length field and data.
#include "cipher_wrappers.h"
#include "command.h"
#include "hid_frame.h"
#include "hid_transport.h"
#include "line_key.h"

#include "crypto/des.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// A broken invariant names itself and stops the run, as a crash would.
#define Require(condition) RequireAt(condition, #condition, __LINE__)
void RequireAt(bool condition, const char* text, int line)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_hid_answer.cpp:%d: invariant broken: %s\n", line, text);
        std::abort();
    }
}

// The device side: every read takes the next 9 bytes of the input as one report (the
// last one shorter), and reports nothing once the input is used up.
const std::uint8_t* g_stream = nullptr;
std::size_t g_left = 0;

platform::DeviceStatus List(std::size_t, std::vector<platform::HidInterface>& found)
{
    platform::HidInterface key;
    key.path = "fuzz";
    key.vendorId = 0x5A45;
    key.productId = 0x5A20;
    key.inputReportLength = 9;
    key.outputReportLength = 9;
    found.assign(1, key);
    return 0;
}
platform::DeviceStatus Open(const std::string&, platform::DeviceHandle& handle)
{
    handle = 1;
    return 0;
}
platform::DeviceStatus Write(platform::DeviceHandle, const std::uint8_t*, std::size_t) { return 0; }
platform::DeviceStatus Read(platform::DeviceHandle, std::uint8_t* buffer, std::size_t capacity, std::size_t& length)
{
    if (g_left == 0)
        return platform::kDeviceSemTimeout;
    length = g_left < 9 ? g_left : 9;
    if (length > capacity)
        length = capacity;
    std::memcpy(buffer, g_stream, length);
    g_stream += length;
    g_left -= length;
    return 0;
}
platform::DeviceStatus Flush(platform::DeviceHandle) { return 0; }
platform::DeviceStatus Close(platform::DeviceHandle) { return 0; }
const WnrHidIo kStreamIo = {List, Open, Write, Read, Flush, Close};

const std::uint32_t kCapacities[8] = {0, 1, 2, 18, 64, 258, 1026, 4096};

void CheckAnswer(WNR_STATUS status, std::uint32_t length, std::uint32_t capacity, std::uint32_t least)
{
    if (status == WNR_OK) {
        Require(length >= least && length <= capacity);
    } else if (status == WNR_ERROR_MORE_DATA) {
        Require(capacity < 2 || length > capacity);
    }
}

void FuzzTransmit(const std::uint8_t* data, std::size_t size, std::uint8_t flag, std::uint32_t capacity,
                  std::uint8_t command)
{
    static const std::vector<std::uint8_t> kApdus[4] = {
        {0x00, 0xB0, 0x00, 0x00, 0x00},
        {0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x00},
        {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00},
        {0x00, 0xA4, 0x00, 0x00},
    };
    wnrHidSetIo(&kStreamIo);
    wnrHidReset();
    std::uint32_t count = 0;
    platform::DeviceHandle handle = platform::kNoDevice;
    Require(wnrHidListDevices(nullptr, 0, &count) == WNR_OK && count == 1);
    Require(wnrHidOpen("fuzz", &handle) == WNR_OK);

    g_stream = data;
    g_left = size;
    WNR_DEVICE_INFO device{};
    device.type = WNR_DEVICE_TYPE_HID;
    device.handle = reinterpret_cast<void*>(handle);
    const std::vector<std::uint8_t>& apdu = kApdus[command & 3];
    WnrCommand c;
    c.apdu = apdu.data();
    c.length = static_cast<std::uint32_t>(apdu.size());
    c.autoGetResponse = 1;
    c.lineFlag = flag;
    // Exactly the capacity, on the heap, so that a write past it is caught.
    std::unique_ptr<std::uint8_t[]> answer(new std::uint8_t[capacity == 0 ? 1 : capacity]);
    std::uint32_t length = capacity;
    const WNR_STATUS status = wnrTransmitCommand(&device, c, answer.get(), &length);
    CheckAnswer(status, length, capacity, 2);
    if (status == WNR_OK)
        Require(answer[length - 2] == 0x90 && answer[length - 1] == 0x00);
    // Statuses: a status word ISO 7816 defines (SW1 6x or 9x), or one of the transport's and
    // the framing's own codes (a 6Cxx resend of a command with data puts the length into
    // its Lc, which then no longer matches; 121 is the fake device running out of reports).
    const std::uint32_t sw1 = status >> 8;
    const bool statusWord = status <= 0xFFFF && ((sw1 & 0xF0) == 0x90 || (sw1 > 0x60 && sw1 <= 0x6F));
    Require(status == WNR_OK || statusWord || status == WNR_ERROR_INVALID_DATA || status == WNR_ERROR_MORE_DATA ||
            status == platform::kDeviceSemTimeout || status == WNR_SCARD_E_UNEXPECTED ||
            status == WNR_STATUS_APDU_LENGTH);
    wnrHidReset();
    wnrHidSetIo(nullptr);
}

void FuzzUnwrap(const std::uint8_t* data, std::size_t size, std::uint8_t flag, std::uint32_t capacity)
{
    std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[size == 0 ? 1 : size]);
    if (size != 0)
        std::memcpy(in.get(), data, size);
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[capacity == 0 ? 1 : capacity]);
    std::uint32_t length = capacity;
    const auto n = static_cast<std::uint32_t>(size);
    const WNR_STATUS status = wnrHidWrapApdu(in.get(), n, out.get(), &length, flag, kWnrWrapAnswer);
    Require(status == WNR_OK || status == WNR_ERROR_MORE_DATA || status == WNR_ERROR_INVALID_DATA);
    // A buffer shorter than a status word is handed on as it came.
    CheckAnswer(status, length, capacity, n < 2 ? n : 2);
    if (status == WNR_OK && n >= 2) {
        Require(out[length - 2] == in[n - 2] && out[length - 1] == in[n - 1]);
        if (wnrLineEncrypted(flag) && n > 2)
            Require(length - 2 <= n - 3);  // the data fit what was deciphered after a length field
        else
            Require(length == n);
    }
}

void FuzzWrap(const std::uint8_t* data, std::size_t size, std::uint8_t flag)
{
    if (size > kWnrMaxApdu + 8)
        size = kWnrMaxApdu + 8;
    std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[size == 0 ? 1 : size]);
    if (size != 0)
        std::memcpy(in.get(), data, size);
    std::uint8_t out[kWnrHidMaxWrapped];
    std::uint32_t length = sizeof out;
    const auto n = static_cast<std::uint32_t>(size);
    if (wnrHidWrapApdu(in.get(), n, out, &length, flag, kWnrWrapCommand) != WNR_OK)
        return;
    std::uint8_t frame[kWnrHidMaxFrame];
    std::uint32_t frameLength = sizeof frame;
    Require(wnrHidBuildFrame(out, length, frame, &frameLength) == WNR_OK);
    if (length <= 5) {  // cases 1 and 2 (an extended Le among them): the header alone
        Require(length == 4 || length == 5);
        return;
    }
    // Case 3: the data as sent, before and after the wrapping.
    const std::uint8_t* original = in[4] != 0 ? in.get() + 5 : in.get() + 7;
    const std::uint32_t originalLength = static_cast<std::uint32_t>(in.get() + n - original);
    const std::uint32_t header = out[4] != 0 ? 5 : 7;
    const std::uint8_t* body = out + header;
    const std::uint32_t bodyLength = length - header;
    if (!wnrLineEncrypted(flag)) {
        Require(bodyLength == originalLength && std::memcmp(body, original, bodyLength) == 0);
        return;
    }
    Require(bodyLength % 8 == 0 && bodyLength <= kWnrMaxApdu);
    std::uint8_t plain[kWnrMaxApdu];
    std::uint32_t plainLength = 0;
    Require(wnr3DesDecryptBuffer(body, bodyLength, wnrLineKey(), kWnrLineKeyLength, nullptr, WNR_DES_MODE_ECB, plain,
                                 &plainLength) == WNR_OK);
    const std::uint32_t field = originalLength <= 254 ? 1 : 3;
    const std::uint32_t declared = field == 1 ? plain[0] : (std::uint32_t{plain[1]} << 8 | plain[2]);
    Require(declared == originalLength);
    Require(std::memcmp(plain + field, original, originalLength) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::uint8_t control = data[0];
    const std::uint8_t flag = (control & 0x04) != 0 ? 0x80 : 0x00;
    const std::uint32_t capacity = kCapacities[(control >> 3) & 7];
    switch (control & 3) {
    case 0:
        FuzzUnwrap(data + 1, size - 1, flag, capacity);
        break;
    case 1:
        FuzzWrap(data + 1, size - 1, flag);
        break;
    default:
        FuzzTransmit(data + 1, size - 1, flag, capacity, static_cast<std::uint8_t>(control >> 6));
        break;
    }
    return 0;
}
