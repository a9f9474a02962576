// The display key's secure session and its transport. The session key and its flag are
// process-wide and unlocked (callers serialise); every buffer that holds the key or a
// plaintext frame is wiped when it goes out of scope.
#include "session_transport.h"

#include "cipher_wrappers.h"
#include "mass_route.h"
#include "secret_buffer.h"

#include "crypto/des.h"
#include "session_frame.h"

#include "crypto/random.h"
#include "crypto/rsa.h"

#include <cstring>

namespace {

constexpr std::uint32_t kKeyLength = 16;
constexpr std::uint32_t kSetupTimeout = 4000;
constexpr std::uint32_t kRandomLength = 8;
constexpr std::uint32_t kModulusLength = 128;

std::uint8_t g_sessionKey[kKeyLength];
std::uint32_t g_sessionPresent = 0;

const std::uint8_t* KeyInForce()
{
    return g_sessionPresent != 0 ? g_sessionKey : nullptr;
}

// One command of the set-up, in clear; its answer data (status word removed) go to data.
WNR_STATUS SetupExchange(platform::DeviceHandle handle, const std::uint8_t* apdu, std::uint32_t length,
                         std::uint8_t* data, std::uint32_t* dataLength)
{
    std::uint8_t frame[kWnrSessionFrameMax];
    std::uint32_t frameLength = sizeof frame;
    WNR_STATUS status = wnrSessionFrame(apdu, length, frame, &frameLength, 0, kWnrSessionCommand, nullptr);
    if (status != WNR_OK)
        return status;
    std::uint8_t raw[kWnrSessionFrameMax];
    std::uint32_t rawLength = sizeof raw;
    status = wnrMassExchange(handle, frame, frameLength, raw, &rawLength, kSetupTimeout, 0);
    if (status != WNR_OK)
        return status;
    std::uint32_t answerLength = *dataLength;
    status = wnrSessionFrame(raw, rawLength, data, &answerLength, 0, kWnrSessionAnswer, nullptr);
    if (status != WNR_OK)
        return status;
    if (answerLength < 2)
        return WNR_STATUS_FRAME_LENGTH;  // no status word
    const std::uint32_t sw = std::uint32_t{data[answerLength - 2]} << 8 | data[answerLength - 1];
    if (sw != 0x9000) {
        // As in the command layer: a status word ISO 7816 does not define (SW1 not 6x or
        // 9x) is a malformed answer; as a result it could read as success (00 00).
        const std::uint32_t sw1 = sw >> 8;
        return (sw1 & 0xF0) == 0x90 || (sw1 > 0x60 && sw1 <= 0x6F) ? sw : WNR_SCARD_E_UNEXPECTED;
    }
    *dataLength = answerLength - 2;
    return WNR_OK;
}

// The items of the set-up answer, described once and walked by one decoder.
struct SetupItems {
    const std::uint8_t* random = nullptr;   // 'R'
    const std::uint8_t* modulus = nullptr;  // 'K'
};

struct ItemRule {
    std::uint8_t tag;
    std::uint32_t length;  // exactly
    const std::uint8_t* SetupItems::*destination;
};

const ItemRule kItems[] = {
    {'R', kRandomLength, &SetupItems::random},
    {'K', kModulusLength, &SetupItems::modulus},
};

WNR_STATUS WalkItems(const std::uint8_t* p, const std::uint8_t* end, SetupItems& items)
{
    while (p < end) {
        const std::uint8_t tag = *p++;
        const ItemRule* rule = nullptr;
        for (const ItemRule& r : kItems)
            if (r.tag == tag)
                rule = &r;
        if (rule == nullptr)
            return WNR_STATUS_SESSION_UNKNOWN_ITEM;
        if (p == end)
            return WNR_NTE_BAD_LEN;  // no length byte
        const std::uint32_t length = *p++;
        if (length != rule->length || length > static_cast<std::uint32_t>(end - p))
            return WNR_NTE_BAD_LEN;
        items.*(rule->destination) = p;
        p += length;
    }
    return items.modulus != nullptr ? WNR_OK : WNR_NTE_BAD_DATA;
}

// The secrets of one set-up, wiped together.
struct SetupSecrets {
    std::uint8_t key[kKeyLength];
    std::uint8_t random[kKeyLength];
    SetupSecrets() = default;
    SetupSecrets(const SetupSecrets&) = delete;
    SetupSecrets& operator=(const SetupSecrets&) = delete;
    ~SetupSecrets() { platform::SecureWipe(this, sizeof *this); }
};

WNR_STATUS OpenSession(platform::DeviceHandle handle)
{
    g_sessionPresent = 0;
    std::uint8_t answer[kWnrSessionFrameMax];
    std::uint32_t answerLength = sizeof answer;
    const std::uint8_t start[4] = {0xD0, 0x41, 0x00, 0x00};
    WNR_STATUS status = SetupExchange(handle, start, sizeof start, answer, &answerLength);
    if (status != WNR_OK)
        return status;
    SetupItems items;
    status = WalkItems(answer, answer + answerLength, items);
    if (status != WNR_OK)
        return status;

    SetupSecrets secrets;
    WNR_RSA_PUBLIC_KEY publicKey;
    std::memset(&publicKey, 0, sizeof publicKey);
    publicKey.bits = 1024;
    std::uint8_t* modulus = publicKey.modulus + sizeof publicKey.modulus - kModulusLength;  // right-aligned
    if (items.random != nullptr) {
        std::uint32_t deciphered = 0;
        status = wnrDesDecryptBuffer(items.modulus, kModulusLength, items.random, nullptr, WNR_DES_MODE_ECB,
                                     modulus, &deciphered);
        if (status != WNR_OK || deciphered != kModulusLength)
            return WNR_NTE_BAD_DATA;
        status = wnrRandomFill(8, secrets.random);
        if (status != WNR_OK)
            return status;
        std::memcpy(secrets.key, items.random, 4);
        std::memcpy(secrets.key + 4, secrets.random, 4);
        std::memcpy(secrets.key + 8, items.random + 4, 4);
        std::memcpy(secrets.key + 12, secrets.random + 4, 4);
    } else {
        std::memcpy(modulus, items.modulus, kModulusLength);
        status = wnrRandomFill(kKeyLength, secrets.key);
        if (status != WNR_OK)
            return status;
    }
    std::uint8_t* exponent = publicKey.exponent + sizeof publicKey.exponent - 3;
    exponent[0] = 0x01;
    exponent[1] = 0x00;
    exponent[2] = 0x01;

    std::uint8_t command[5 + sizeof publicKey.modulus] = {0xD0, 0x43, 0x00, 0x00, 0x80};
    std::uint32_t wrappedLength = 0;
    status = RSA_PublicEncrypt(secrets.key, kKeyLength, command + 5, &wrappedLength, &publicKey);
    if (status != WNR_OK)
        return status;
    if (wrappedLength != kModulusLength)
        return WNR_STATUS_SESSION_KEY_LENGTH;
    answerLength = sizeof answer;
    status = SetupExchange(handle, command, 5 + kModulusLength, answer, &answerLength);
    if (status != WNR_OK)
        return status;
    std::memcpy(g_sessionKey, secrets.key, kKeyLength);
    g_sessionPresent = 1;
    return WNR_OK;
}

}  // namespace

WNR_STATUS wnrRandomFill(std::uint32_t len, std::uint8_t* out) noexcept
{
    return static_cast<WNR_STATUS>(wnrGenRandomBytes(out, len));
}

WNR_STATUS wnrOpenSecureSession(platform::DeviceHandle handle) noexcept
{
    return OpenSession(handle);
}

WNR_STATUS wnrSessionWrapApdu(const std::uint8_t* buffer, std::uint32_t length, std::uint8_t* output,
                              std::uint32_t* outputLength, std::uint8_t flag, std::uint32_t direction) noexcept
{
    return wnrSessionFrame(buffer, length, output, outputLength, flag, direction, KeyInForce());
}

namespace {

// The key's answer to an enciphered frame while it holds no session key: 69 85 in clear.
constexpr std::uint8_t kNoSessionAnswer[] = {0x00, 0x02, 0x69, 0x85};

// What the raw answer to an enciphered frame says about the key's session.
enum class Seal {
    Opened,     // it unsealed under this process's key, whatever its status word
    NoSession,  // the key held no session key and read nothing of the frame
    Unopened,   // whole cipher blocks that do not unseal: another key's seal, or damaged
    Broken,     // nothing arrived, or bytes the key does not send
};

Seal Judge(const std::uint8_t* raw, std::uint32_t rawLength, WNR_STATUS unframed)
{
    if (unframed == WNR_OK || unframed == WNR_ERROR_MORE_DATA)
        return Seal::Opened;
    if (rawLength == sizeof kNoSessionAnswer && std::memcmp(raw, kNoSessionAnswer, rawLength) == 0)
        return Seal::NoSession;
    return rawLength != 0 && rawLength % 8 == 0 ? Seal::Unopened : Seal::Broken;
}

// One exchange of a frame already made; the answer is unsealed with the key in force and
// judged.
WNR_STATUS ExchangeFrame(platform::DeviceHandle handle, const std::uint8_t* frame, std::uint32_t frameLength,
                         std::uint32_t timeout, std::uint8_t flag, std::uint8_t* answer, std::uint32_t* answerLength,
                         Seal& seal)
{
    seal = Seal::Broken;
    CWipedBuffer<kWnrSessionFrameMax> raw;
    std::uint32_t rawLength = raw.size();
    WNR_STATUS status = wnrMassExchange(handle, frame, frameLength, raw.data(), &rawLength, timeout, flag);
    if (status != WNR_OK)
        return status;
    status = wnrSessionWrapApdu(raw.data(), rawLength, answer, answerLength, flag, kWnrSessionAnswer);
    seal = Judge(raw.data(), rawLength, status);
    return status;
}

// One exchange of the command under the key in force.
WNR_STATUS SessionExchange(platform::DeviceHandle handle, const WnrCommand& command, std::uint8_t flag,
                           std::uint8_t* answer, std::uint32_t* answerLength, Seal& seal)
{
    seal = Seal::Broken;
    CWipedBuffer<kWnrSessionFrameMax> frame;
    std::uint32_t frameLength = frame.size();
    const WNR_STATUS status =
        wnrSessionWrapApdu(command.apdu, command.length, frame.data(), &frameLength, flag, kWnrSessionCommand);
    if (status != WNR_OK)
        return status;
    return ExchangeFrame(handle, frame.data(), frameLength, command.timeout, flag, answer, answerLength, seal);
}

// Whether the key holds a session key other than this process's. It is sent the frame of
// no command (an empty length field and its padding) sealed under this process's key,
// which it can only refuse: a refusal that does not unseal either was sealed under
// another key.
bool KeyHoldsAnotherSessionKey(platform::DeviceHandle handle, std::uint8_t flag)
{
    const std::uint8_t empty[8] = {0x00, 0x00, 0x80};
    std::uint8_t sealed[sizeof empty];
    std::uint32_t written = 0;
    if (wnr3DesEncryptBuffer(empty, sizeof empty, g_sessionKey, kKeyLength, nullptr, WNR_DES_MODE_ECB, sealed,
                             &written) != WNR_OK)
        return false;
    CWipedBuffer<kWnrSessionFrameMax> answer;
    std::uint32_t answerLength = answer.size();
    Seal seal = Seal::Broken;
    ExchangeFrame(handle, sealed, sizeof sealed, kSetupTimeout, flag, answer.data(), &answerLength, seal);
    return seal == Seal::Unopened;
}

// Whether an enciphered command whose answer did not unseal went unread, by the key's own
// answers: it held no session key, or it holds another program's, agreed since this
// process's. Any other such answer is one the key sent to a command it ran, damaged on the
// way, and the command must not run twice (a VERIFY would spend two tries).
bool CommandUnread(platform::DeviceHandle handle, std::uint8_t flag, Seal seal)
{
    switch (seal) {
    case Seal::NoSession:
        return true;
    case Seal::Unopened:
        return KeyHoldsAnotherSessionKey(handle, flag);
    case Seal::Opened:
    case Seal::Broken:
        break;
    }
    return false;
}

}  // namespace

WNR_STATUS wnrSessionTransmit(platform::DeviceHandle handle, const WnrCommand& command, std::uint8_t* answer,
                              std::uint32_t* answerLength)
{
    std::uint8_t flag = command.lineFlag;
    {
        CWipedBuffer<kKeyLength> kept;
        std::uint32_t keptLength = kKeyLength;
        const bool present = wnrMassFetchSessionKey(handle, kept.data(), &keptLength) == 1 && keptLength == kKeyLength;
        if (present)
            std::memcpy(g_sessionKey, kept.data(), kKeyLength);
        g_sessionPresent = present ? 1 : 0;
    }
    const bool keptKey = g_sessionPresent != 0 && wnrLineEncrypted(flag);
    if (g_sessionPresent == 0) {
        if (wnrLineEncrypted(flag) && command.secrets != kWnrSecretNone) {
            // Never in clear a secret: agree a new key first. A key that refuses the
            // set-up (0x69FA, a factory user PIN) never sees the command.
            const WNR_STATUS status = wnrOpenSecureSession(handle);
            if (status != WNR_OK)
                return status;
            wnrMassStoreSessionKey(handle, g_sessionKey);
        } else {
            // With no key kept the command goes in clear. So goes a flagged one that
            // carries no secret either way: the PIN change typed on the key's keypad
            // (its PIN fields all FF) that a key in the factory state takes before it
            // accepts any session.
            flag = 0;
        }
    }

    const std::uint32_t capacity = *answerLength;
    Seal seal = Seal::Broken;
    WNR_STATUS status = SessionExchange(handle, command, flag, answer, answerLength, seal);
    if (!keptKey || !CommandUnread(handle, flag, seal))
        return status;
    // Once more, under a session key agreed anew in the caller's held sequence.
    if ((status = wnrOpenSecureSession(handle)) != WNR_OK)
        return status;
    wnrMassStoreSessionKey(handle, g_sessionKey);
    *answerLength = capacity;
    return SessionExchange(handle, command, flag, answer, answerLength, seal);
}

WNR_STATUS wnrSessionConnect(const WNR_DEVICE_INFO& device, std::uint32_t openSession, platform::DeviceHandle& handle)
{
    WNR_STATUS status = wnrMassOpen(device.path, &handle);
    if (status != WNR_OK || openSession == 0)
        return status;
    status = wnrOpenSecureSession(handle);
    if (status != WNR_OK)
        return status;
    // Through the service the store's answer is not examined; locally it cannot fail for
    // a handle just opened from the table.
    wnrMassStoreSessionKey(handle, g_sessionKey);
    return WNR_OK;
}

WNR_STATUS wnrSessionResume(platform::DeviceHandle handle)
{
    {
        CWipedBuffer<kKeyLength> kept;
        std::uint32_t keptLength = kKeyLength;
        if (wnrMassFetchSessionKey(handle, kept.data(), &keptLength) == 1 && keptLength == kKeyLength)
            return WNR_OK;
    }
    const WNR_STATUS status = wnrOpenSecureSession(handle);
    if (status == WNR_OK)
        wnrMassStoreSessionKey(handle, g_sessionKey);
    return status;
}
