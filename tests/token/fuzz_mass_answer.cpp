// Fuzz target over what a mass-storage key sends back: 10X answer frames (alone and
// through the whole command layer), session answer frames, and the display key's answers
// to the session set-up; and, the other way, the 10X and session framing of commands.
// The first input byte picks the target, the flag byte and the answer capacity; the rest
// is the device's side.
//
// Invariants beyond "no crash, no read or write outside a buffer":
//   - a success fits the caller's buffer and holds no more than the frame carried; a 10X
//     answer keeps the frame's status word;
//   - a 234 names a length above the capacity;
//   - a line-encrypted 10X command deciphers back to its length field and data;
//   - only the statuses the framing layers document come back.
#include "cipher_wrappers.h"
#include "command.h"
#include "line_key.h"
#include "mass_models.h"
#include "mass_route.h"
#include "mass_transport.h"
#include "session_frame.h"
#include "session_transport.h"
#include "tenx_frame.h"
#include "tenx_transport.h"

#include "crypto/des.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

#define Require(condition) RequireAt(condition, #condition, __LINE__)
void RequireAt(bool condition, const char* text, int line)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_mass_answer.cpp:%d: invariant broken: %s\n", line, text);
        std::abort();
    }
}

const std::uint8_t kSessionKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                      0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
const std::uint32_t kCapacities[8] = {0, 1, 2, 18, 64, 255, 1024, 4096};

// The device side: every vendor read takes the next answer of the input, each prefixed
// by its length in two bytes (cut to what is left); reads past the input find nothing.
const std::uint8_t* g_stream = nullptr;
std::size_t g_left = 0;

platform::DeviceStatus List(platform::StorageClass, std::size_t, std::vector<std::string>& paths)
{
    paths.clear();
    return 0;
}
platform::DeviceStatus Open(const std::string&, platform::DeviceHandle& handle)
{
    handle = 1;
    return 0;
}
platform::DeviceStatus Close(platform::DeviceHandle) { return 0; }
platform::DeviceStatus Scsi(platform::DeviceHandle, const platform::ScsiRequest& request, platform::ScsiOutcome& outcome)
{
    outcome = platform::ScsiOutcome{};
    if (request.direction != platform::ScsiDirection::In)
        return 0;
    if (g_left < 2) {
        outcome.scsiStatus = 2;
        return 0;
    }
    std::size_t n = std::size_t{g_stream[0]} << 8 | g_stream[1];
    g_stream += 2;
    g_left -= 2;
    if (n > g_left)
        n = g_left;
    if (n > request.dataLength)
        n = request.dataLength;
    std::memcpy(request.dataIn, g_stream, n);
    g_stream += n;
    g_left -= n;
    outcome.transferred = n;
    return 0;
}
const WnrMassIo kStreamIo = {List, Open, Scsi, Close};

// The local road transfers only over a handle its table holds open: one drive, listed
// once as the first model and opened (as handle 1) before the first input.
platform::DeviceStatus ListOneDrive(platform::StorageClass storageClass, std::size_t, std::vector<std::string>& paths)
{
    paths.clear();
    if (storageClass == platform::StorageClass::Disk)
        paths.push_back("fuzz#0");
    return 0;
}
platform::DeviceStatus AnswerInquiry(platform::DeviceHandle, const platform::ScsiRequest& request,
                                     platform::ScsiOutcome& outcome)
{
    outcome = platform::ScsiOutcome{};
    std::uint32_t count = 0;
    const MassModelEntry& model = wnrMassModels(count)[0];
    const std::size_t text = std::strlen(model.match);
    if (request.direction == platform::ScsiDirection::In && request.dataLength >= kWnrInquiryTextOffset + text) {
        std::memcpy(request.dataIn + kWnrInquiryTextOffset, model.match, text);
        outcome.transferred = request.dataLength;
    }
    return 0;
}
const WnrMassIo kSetupIo = {ListOneDrive, Open, AnswerInquiry, Close};

void OpenTheDrive()
{
    static bool opened = false;
    if (opened)
        return;
    wnrMassSetIo(&kSetupIo);
    std::uint32_t count = 0;
    platform::DeviceHandle handle = platform::kNoDevice;
    Require(wnrMassListDevices(nullptr, 0, &count) == WNR_OK && count == 1);
    Require(wnrMassLocalConnect(&handle, "fuzz#0") == WNR_OK && handle == 1);
    opened = true;
}

bool LocalVersion(platform::OsVersion& version)
{
    version = platform::OsVersion{};
    return false;
}
bool NotAdministrator() { return false; }
const WnrOsQueries kLocal = {LocalVersion, NotAdministrator};

std::unique_ptr<std::uint8_t[]> Exact(const std::uint8_t* data, std::size_t size)
{
    std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[size == 0 ? 1 : size]);
    if (size != 0)
        std::memcpy(in.get(), data, size);
    return in;
}

void FuzzTenXAnswer(const std::uint8_t* data, std::size_t size, std::uint8_t flag, std::uint32_t capacity)
{
    const auto in = Exact(data, size);
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[capacity == 0 ? 1 : capacity]);
    std::uint32_t length = capacity;
    const auto n = static_cast<std::uint32_t>(size);
    const WNR_STATUS status = Parse10XRecvbuf(in.get(), n, out.get(), &length, flag);
    Require(status == WNR_OK || status == WNR_STATUS_FRAME_LENGTH || status == WNR_STATUS_ANSWER_TOO_LONG ||
            status == WNR_ERROR_INVALID_DATA);
    if (status != WNR_OK)
        return;
    Require(n >= 4 && length >= 2 && length <= capacity && length <= n - 2);
    Require(out[length - 2] == in[n - 2] && out[length - 1] == in[n - 1]);
    if (flag == 0x80 && n > 4)
        Require(length - 2 <= n - 5);  // the data fit what was deciphered after a length field
}

void FuzzSessionAnswer(const std::uint8_t* data, std::size_t size, std::uint8_t flag, std::uint32_t capacity,
                       bool withKey)
{
    const auto in = Exact(data, size);
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[capacity == 0 ? 1 : capacity]);
    std::uint32_t length = capacity;
    const auto n = static_cast<std::uint32_t>(size);
    const WNR_STATUS status =
        wnrSessionFrame(in.get(), n, out.get(), &length, flag, kWnrSessionAnswer, withKey ? kSessionKey : nullptr);
    Require(status == WNR_OK || status == WNR_STATUS_FRAME_LENGTH || status == WNR_ERROR_INVALID_DATA ||
            status == WNR_ERROR_MORE_DATA);
    if (status == WNR_OK)
        Require(n >= 2 && length <= capacity && length <= n - 2);
    if (status == WNR_ERROR_MORE_DATA)
        Require(length > capacity);
}

void FuzzCommands(const std::uint8_t* data, std::size_t size, std::uint8_t flag)
{
    if (size > kWnrTenXMaxApdu + 8)
        size = kWnrTenXMaxApdu + 8;
    const auto in = Exact(data, size);
    const auto n = static_cast<std::uint32_t>(size);
    std::uint8_t frame[kWnrTenXBuffer];
    std::uint32_t frameLength = sizeof frame;
    if (Gen10XSendbuf(in.get(), n, frame, &frameLength, flag) == WNR_OK) {
        WnrApduParts parts;
        Require(wnrParseApdu(in.get(), n, parts) == WNR_OK);
        Require(frameLength >= 5 && frameLength <= sizeof frame);
        Require(frame[0] == (flag == 0x80 ? 0x80 : 0x00) && frame[1] == parts.ins);
        if (parts.lc != 0) {
            const std::uint32_t field = frame[4] != 0 ? 1 : 3;
            const std::uint32_t sent = field == 1 ? frame[4] : (std::uint32_t{frame[5]} << 8 | frame[6]);
            Require(4 + field + sent == frameLength);
            if (flag != 0x80) {
                Require(sent == parts.lc && std::memcmp(frame + 4 + field, parts.data, sent) == 0);
            } else {
                Require(sent % 8 == 0);
                std::uint8_t plain[kWnrTenXBuffer];
                std::uint32_t plainLength = 0;
                Require(wnr3DesDecryptBuffer(frame + 4 + field, sent, wnrLineKey(), kWnrLineKeyLength, nullptr,
                                             WNR_DES_MODE_ECB, plain, &plainLength) == WNR_OK);
                const std::uint32_t inner = parts.lc <= 254 ? 1 : 3;
                const std::uint32_t declared = inner == 1 ? plain[0] : (std::uint32_t{plain[1]} << 8 | plain[2]);
                Require(declared == parts.lc && std::memcmp(plain + inner, parts.data, parts.lc) == 0);
            }
        }
    }
    std::uint8_t session[kWnrSessionWork];
    std::uint32_t sessionLength = sizeof session;
    const WNR_STATUS status = wnrSessionFrame(in.get(), n, session, &sessionLength, flag, kWnrSessionCommand, kSessionKey);
    Require(status == WNR_OK || status == WNR_STATUS_FRAME_LENGTH || status == WNR_STATUS_APDU_LENGTH);
    if (status == WNR_OK)
        Require(sessionLength % (flag == 0x80 ? 8 : 1) == 0 && sessionLength >= 12 && sessionLength <= 272);
}

// The statuses a transmit may end with: a status word (SW1 6x or 9x) or, for any other,
// SCARD_E_UNEXPECTED; the framing's and the transports' own codes; the set-up's.
bool KnownTransmitStatus(WNR_STATUS status)
{
    const std::uint32_t sw1 = status >> 8;
    const bool statusWord = status <= 0xFFFF && ((sw1 & 0xF0) == 0x90 || (sw1 > 0x60 && sw1 <= 0x6F));
    return status == WNR_OK || statusWord || status == WNR_STATUS_FRAME_LENGTH || status == WNR_STATUS_ANSWER_TOO_LONG ||
           status == WNR_ERROR_INVALID_DATA || status == WNR_ERROR_MORE_DATA || status == WNR_STATUS_APDU_SIZE ||
           status == WNR_STATUS_APDU_LENGTH || status == WNR_SCARD_E_UNEXPECTED || status == WNR_NTE_BAD_LEN || status == WNR_NTE_BAD_DATA ||
           status == WNR_STATUS_SESSION_UNKNOWN_ITEM || status == WNR_STATUS_SESSION_KEY_LENGTH ||
           status == 0x401 || status == 0x406 || status == 0x407 || status == 0x408 || status == 0xFFFFFFFFu;
}

void FuzzTransmit(const std::uint8_t* data, std::size_t size, std::uint8_t flag, std::uint32_t capacity,
                  std::uint8_t command, bool session)
{
    static const std::vector<std::uint8_t> kApdus[4] = {
        {0x00, 0xB0, 0x00, 0x00, 0x00},
        {0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x00},
        {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00},
        {0x00, 0xF7, 0x00, 0x00, 0x10},
    };
    OpenTheDrive();
    wnrMassSetIo(&kStreamIo);
    wnrMassSetOsQueries(&kLocal);
    g_stream = data;
    g_left = size;
    WNR_DEVICE_INFO device{};
    device.type = session ? WNR_DEVICE_TYPE_MASS_DISPLAY : WNR_DEVICE_TYPE_MASS_519;
    device.handle = reinterpret_cast<void*>(std::uintptr_t{1});
    const std::vector<std::uint8_t>& apdu = kApdus[command & 3];
    WnrCommand c;
    c.apdu = apdu.data();
    c.length = static_cast<std::uint32_t>(apdu.size());
    c.autoGetResponse = 1;
    c.lineFlag = flag;
    // Marked as wnrTokenTransmit marks a caller's flagged command: on the display key,
    // without a key kept, it sets the session up first, whose answers come from the input.
    c.secrets = wnrLineEncrypted(flag) ? kWnrSecretCommand | kWnrSecretAnswer : kWnrSecretNone;
    std::unique_ptr<std::uint8_t[]> answer(new std::uint8_t[capacity == 0 ? 1 : capacity]);
    std::uint32_t length = capacity;
    const WNR_STATUS status = wnrTransmitCommand(&device, c, answer.get(), &length);
    Require(KnownTransmitStatus(status));
    if (status == WNR_OK) {
        Require(length >= 2 && length <= capacity);
        Require((answer[length - 2] == 0x90 && answer[length - 1] == 0x00) || answer[length - 2] == 0x61);
    }
    wnrMassSetIo(nullptr);
    wnrMassSetOsQueries(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::uint8_t control = data[0];
    const std::uint8_t flag = (control & 0x08) != 0 ? 0x80 : 0x00;
    const std::uint32_t capacity = kCapacities[(control >> 4) & 7];
    const bool extra = (control & 0x80) != 0;
    switch (control & 7) {
    case 0:
        FuzzTenXAnswer(data + 1, size - 1, flag, capacity);
        break;
    case 1:
        FuzzSessionAnswer(data + 1, size - 1, flag, capacity, extra);
        break;
    case 2:
        FuzzCommands(data + 1, size - 1, flag);
        break;
    case 3:
    case 4:
        FuzzTransmit(data + 1, size - 1, flag, capacity, static_cast<std::uint8_t>(control >> 4), false);
        break;
    default:  // the display key: the set-up's answers (a flagged command without a key) and the command's
        FuzzTransmit(data + 1, size - 1, flag, capacity, static_cast<std::uint8_t>(control >> 4), true);
        break;
    }
    return 0;
}
