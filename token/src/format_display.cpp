// Personalisation of the display family: a GlobalPlatform secure channel (SCP01, security
// level 0) to the card manager, the PKI applet deleted (when present), installed and made
// selectable, then set to its personalised state, and the applet's file system built: the
// key pair of the key's secure session generated on the key into AA11 (public) and AA12
// (private), the PKI DF ABAB with its marker file BB11, the SO and user PIN objects, the
// container file with free slots and the label file.
//
// The fixed commands are kept as hex text (wnrHexToBytes); every command goes in clear,
// without line or session encryption, and a failing one ends the procedure with its
// status. The container file holds four 272-byte slots, the layout every container call
// of the library reads; the procedure writes the heads of as many slots as the caller
// asks for (slot marker, "O", free, no flags, the six key and certificate files of the
// slot) and zeros over their names and identifiers, so those slots can be taken.
#include "format.h"

#include "card_command.h"
#include "format_secrets.h"
#include "hex_text.h"
#include "scp01.h"
#include "secret_buffer.h"
#include "session_transport.h"

#include "platform/secure_wipe.h"

#include <cstring>

namespace {

constexpr std::uint32_t kSoPinField = 16;
constexpr std::uint32_t kUserPinField = 64;
constexpr std::uint32_t kMaxLabel = 128;
constexpr std::uint32_t kLabelOnKey = 16;
constexpr std::uint32_t kMaxContainers = 4;
constexpr std::uint32_t kSlotSize = 272;
constexpr char kDefaultLabel[] = "opTiva 370";
constexpr std::uint32_t kInstallTimeout = 2000;
constexpr std::uint32_t kGenerateTimeout = 5000;

constexpr char kSelectCardManager[] = "00A4040007A0000000030000";
constexpr char kSelectApplet[] = "00A4040010A000000077010303000000F100000002";
constexpr char kDeleteApplet[] = "80E40000124F10A000000077010303000000F100000002";
// INSTALL [for load, install and make selectable]: executable load file, module and
// applet identifiers, no privileges, the applet's install parameters, no token.
constexpr char kInstallApplet[] =
    "80E60C004410A000000077010303002010000000000210A000000077010303002010010000000210A0000000770103030000"
    "00F10000000201000DC90BFF032000000000000000FF00";
constexpr char kSetPersonalised[] = "80F0400F00";
// CREATE FILE with an FCP template: 82 descriptor, 83 identifier, 85 size, 86 access.
constexpr char kCreatePublicKey[] = "00E00000186216820212008302AA1185020400860800FF00FF00FF00FF";
constexpr char kCreatePrivateKey[] = "00E00000186216820214008302AA128502040086080000FF00FF00FFFF";
constexpr char kGenerateSessionPair[] = "0046000008AA11AA1203010001";
constexpr char kCreatePkiDf[] = "00E00000186216820238008302ABAB85020010860800250000000024FF";
constexpr char kSelectPkiDf[] = "00A4000C02ABAB";
constexpr char kCreateMarker[] = "00E00000186216820201018302BB1185020008860800000000FFFFFFFF";
constexpr char kWriteMarker[] = "00D6000001FA";
constexpr char kCreateContainerFile[] = "00E00000186216820201018302AB9985020440860800000000FFFFFFFF";
constexpr char kSelectContainerFile[] = "00A4020C02AB99";
constexpr char kCreateLabelFile[] = "00E00000186216820201018302EF0185020040860800000000FFFFFFFF";

// One run: commands are sent while they succeed; the status is the last command's.
class CDisplayRun {
public:
    explicit CDisplayRun(WNR_DEVICE_INFO* device) : m_device(device) {}

    WNR_STATUS status() const { return m_status; }
    const CCardAnswer& answer() const { return m_answer; }
    bool Ok() const { return m_status == WNR_OK; }

    bool SendBytes(const std::uint8_t* apdu, std::uint32_t length, std::uint32_t timeout = kWnrDefaultTimeout,
                   std::uint8_t secrets = kWnrSecretNone, bool autoGetResponse = false)
    {
        if (!Ok())
            return false;
        WnrCardCall call;
        call.timeout = timeout;
        call.secrets = secrets;
        call.autoGetResponse = autoGetResponse;
        m_status = wnrCardSend(m_device, apdu, length, call, m_answer);
        return Ok();
    }

    bool Send(const char* hexText, std::uint32_t timeout = kWnrDefaultTimeout)
    {
        std::uint8_t apdu[255];
        std::uint8_t length = 0;
        if (!Ok())
            return false;
        if (wnrHexToBytes(hexText, apdu, sizeof apdu, &length) != 1) {
            m_status = WNR_SCARD_E_UNEXPECTED;
            return false;
        }
        return SendBytes(apdu, length, timeout);
    }

    // A status the procedure passes over.
    void Tolerate(WNR_STATUS status)
    {
        if (m_status == status)
            m_status = WNR_OK;
    }
    void Fail(WNR_STATUS status) { m_status = status; }

private:
    WNR_DEVICE_INFO* m_device;
    CCardAnswer m_answer;
    WNR_STATUS m_status = WNR_OK;
};

bool SameInConstantTime(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t length)
{
    std::uint8_t difference = 0;
    for (std::uint32_t i = 0; i < length; ++i)
        difference = static_cast<std::uint8_t>(difference | (a[i] ^ b[i]));
    return difference == 0;
}

// The card manager, its answer to a key still holding the factory user PIN included:
// such a key opens it only once the person has replaced that PIN on the keypad.
bool SelectCardManager(CDisplayRun& run, WNR_DEVICE_INFO* device)
{
    if (run.Send(kSelectCardManager) || run.status() != WNR_SW_FACTORY_PIN)
        return run.Ok();
    std::uint8_t tries = 0;
    const WNR_STATUS status = wnrTokenModifyUserPin(device, nullptr, 0, nullptr, 0, &tries);
    run.Fail(status);
    if (status != WNR_OK)
        return false;
    return run.Send(kSelectCardManager);
}

// SCP01 at security level 0: INITIALIZE UPDATE with a fresh host challenge, the card's
// cryptogram checked, EXTERNAL AUTHENTICATE with the host's cryptogram and its C-MAC.
bool OpenSecureChannel(CDisplayRun& run, const WnrFormatSecrets& secrets)
{
    constexpr std::uint32_t kInitializeAnswer = 28;  // diversification 10, key info 2, challenge 8, cryptogram 8
    std::uint8_t initialize[13] = {0x80, 0x50, 0x00, 0x00, 0x08};
    std::uint8_t* hostChallenge = initialize + 5;
    const WNR_STATUS random = wnrRandomFill(8, hostChallenge);
    if (random != WNR_OK) {
        run.Fail(random);
        return false;
    }
    if (!run.SendBytes(initialize, sizeof initialize, kWnrDefaultTimeout, kWnrSecretNone, true))
        return false;
    if (run.answer().dataLength() < kInitializeAnswer) {
        run.Fail(WNR_SCARD_E_UNEXPECTED);
        return false;
    }
    std::uint8_t cardChallenge[8], cardCryptogram[8];
    std::memcpy(cardChallenge, run.answer().data() + 12, 8);
    std::memcpy(cardCryptogram, run.answer().data() + 20, 8);

    struct Locals {
        WnrScp01Keys session;
        std::uint8_t expected[8];
        std::uint8_t authenticate[21];
        ~Locals() { platform::SecureWipe(this, sizeof *this); }
    } l;
    WNR_STATUS status = wnrScp01SessionKeys(secrets.cardManagerEncKey, secrets.cardManagerMacKey, hostChallenge,
                                            cardChallenge, l.session);
    if (status == WNR_OK)
        status = wnrScp01Cryptogram(l.session.enc, hostChallenge, cardChallenge, l.expected);
    if (status == WNR_OK && !SameInConstantTime(l.expected, cardCryptogram, 8))
        status = WNR_SCARD_W_CARD_NOT_AUTHENTICATED;
    const std::uint8_t head[5] = {0x84, 0x82, 0x00, 0x00, 0x10};
    std::memcpy(l.authenticate, head, sizeof head);
    if (status == WNR_OK)
        status = wnrScp01Cryptogram(l.session.enc, cardChallenge, hostChallenge, l.authenticate + 5);
    if (status == WNR_OK)
        status = wnrScp01Mac(l.session.mac, l.authenticate, 13, l.authenticate + 13);
    if (status != WNR_OK) {
        run.Fail(status);
        return false;
    }
    return run.SendBytes(l.authenticate, sizeof l.authenticate);
}

// 00 24 01 ref Lc: a PIN object with its tries and its field, the PIN padded with FF.
bool CreatePinObject(CDisplayRun& run, std::uint8_t ref, std::uint8_t tries, const std::uint8_t* pin,
                     std::uint32_t length, std::uint32_t field)
{
    CWipedBuffer<7 + kUserPinField> apdu;
    const std::uint8_t head[7] = {0x00, 0x24, 0x01, ref, static_cast<std::uint8_t>(2 + field), tries,
                                  static_cast<std::uint8_t>(field)};
    std::memcpy(apdu.data(), head, sizeof head);
    std::memset(apdu.data() + 7, 0xFF, field);
    std::memcpy(apdu.data() + 7, pin, length);
    return run.SendBytes(apdu.data(), 7 + field, kWnrDefaultTimeout, kWnrSecretCommand);
}

bool Update(CDisplayRun& run, std::uint32_t offset, const std::uint8_t* data, std::uint32_t length)
{
    std::uint8_t apdu[5 + 128] = {0x00, 0xD6, static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset),
                                  static_cast<std::uint8_t>(length)};
    std::memcpy(apdu + 5, data, length);
    return run.SendBytes(apdu, 5 + length);
}

void WriteSlots(CDisplayRun& run, std::uint32_t count)
{
    const std::uint8_t zeros[128] = {};
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t n = static_cast<std::uint8_t>(i << 4);
        const std::uint8_t head[16] = {static_cast<std::uint8_t>(0xF1 + i), 'O', 0x00, 0x00,
                                       0xAB, static_cast<std::uint8_t>(n | 1), 0xAB, static_cast<std::uint8_t>(n | 2),
                                       0xCB, static_cast<std::uint8_t>(n | 1), 0xAB, static_cast<std::uint8_t>(n | 3),
                                       0xAB, static_cast<std::uint8_t>(n | 4), 0xCB, static_cast<std::uint8_t>(n | 2)};
        Update(run, kSlotSize * i, head, sizeof head);
        Update(run, kSlotSize * i + 16, zeros, sizeof zeros);
        Update(run, kSlotSize * i + 144, zeros, sizeof zeros);
    }
}

std::uint8_t Tries(std::uint32_t value)
{
    const std::uint8_t tries = static_cast<std::uint8_t>(value);
    return tries >= 4 && tries <= 15 ? tries : 3;
}

WNR_STATUS Format(WNR_DEVICE_INFO* device, const WnrFormatArgs& args)
{
    const bool soGiven = args.soPin != nullptr && args.soPinLen != 0;
    const bool userGiven = args.userPin != nullptr && args.userPinLen != 0;
    if ((soGiven && args.soPinLen > kSoPinField) || (userGiven && args.userPinLen > kUserPinField) ||
        (args.label != nullptr && args.labelLen > kMaxLabel) || args.containerCount > kMaxContainers)
        return WNR_SCARD_E_INVALID_PARAMETER;
    const CFormatSecrets secrets;
    const WnrFormatSecrets& s = secrets.values();
    std::uint8_t label[kLabelOnKey] = {};
    if (args.label != nullptr)
        std::memcpy(label, args.label, args.labelLen < kLabelOnKey ? args.labelLen : kLabelOnKey);
    else
        std::memcpy(label, kDefaultLabel, sizeof kDefaultLabel - 1);

    const WNR_STATUS connected = wnrTokenConnect(device, 0);
    if (connected != WNR_OK)
        return connected;
    CDisplayRun run(device);
    if (!SelectCardManager(run, device))
        return run.status();
    bool appletPresent = run.Send(kSelectApplet);
    if (!appletPresent) {
        if (run.status() != 0x6A82)
            return run.status();
        run.Tolerate(0x6A82);
    } else if (!run.Send(kSelectCardManager)) {
        return run.status();
    }
    if (!OpenSecureChannel(run, s))
        return run.status();
    if (appletPresent) {
        run.Send(kDeleteApplet);
        run.Tolerate(0x6A88);
    }
    run.Send(kInstallApplet, kInstallTimeout);
    run.Send(kSelectApplet);
    run.Send(kSetPersonalised);
    run.Send(kSelectApplet);

    run.Send(kCreatePublicKey);
    run.Send(kCreatePrivateKey);
    run.Send(kGenerateSessionPair, kGenerateTimeout);

    run.Send(kCreatePkiDf);
    run.Send(kSelectPkiDf);
    run.Send(kCreateMarker);
    run.Send(kWriteMarker);

    CreatePinObject(run, 0x04, Tries(args.soPinTries), soGiven ? args.soPin : s.defaultPin,
                    soGiven ? args.soPinLen : s.defaultPinLength, kSoPinField);
    CreatePinObject(run, 0x01, Tries(args.userPinTries), userGiven ? args.userPin : s.defaultPin,
                    userGiven ? args.userPinLen : s.defaultPinLength, kUserPinField);

    run.Send(kCreateContainerFile);
    run.Send(kSelectContainerFile);
    WriteSlots(run, args.containerCount);

    run.Send(kCreateLabelFile);
    Update(run, 0, label, sizeof label);
    return run.status();
}

}  // namespace

WNR_STATUS wnrFormatDisplayDevice(WNR_DEVICE_INFO* device, const WnrFormatArgs& args) noexcept
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    const WNR_STATUS status = Format(device, args);
    wnrTokenDisconnect(device);
    return status;
}
