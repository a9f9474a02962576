// Personalisation of the maker family: on a key that has a file system, the management
// key answers the card's challenge and the card erases everything; then the MF with its
// key file, the PKI DF DF01 with its key and PIN records, the symmetric-key directory,
// the four containers' slot file and key and certificate files, the label file and the
// data-object file are created and written, and the files are activated, after which
// their access rules hold.
//
// Every command carries a step number, the value the caller gets back when that command
// fails; the numbers are fixed by the procedure's history, not by the order of sending.
// The caller's progress bar gets PBM_SETPOS 0 at the start, PBM_STEPIT after each stage
// and PBM_SETPOS 100 after the last command; a failure sends nothing more.
//
// CREATE FILE data (16 bytes, every byte set): identifier, 4 zero bytes, kind (01 MF and
// DF, 05 EF), three access bytes (read, update, use), size (big-endian), 4 zero bytes.
#include "format.h"

#include "card_command.h"
#include "cipher_wrappers.h"
#include "format_secrets.h"
#include "line_key.h"
#include "secret_buffer.h"

#include "crypto/des.h"
#include "platform/progress.h"

#include <cstring>

namespace {

constexpr std::uint32_t kRootTimeout = 50;  // creating the MF and DF01
constexpr std::uint32_t kPinField = 16;
constexpr std::uint32_t kMaxLabel = 127;
constexpr char kDefaultLabel[] = "ZE UKey";
constexpr char kObjectFileMarker[] = "This's not Init....by kvt";

struct MakerFile {
    std::uint16_t fid;
    std::uint8_t kind;
    std::uint8_t access[3];
    std::uint16_t size;
};

constexpr MakerFile kMf = {0x3F00, 0x01, {0x00, 0x00, 0x02}, 0};
constexpr MakerFile kMfKeyFile = {0xFF02, 0x05, {0xFF, 0xFF, 0xFF}, 48};
// The card takes no use condition for DF01 from the procedure; 00 leaves it free.
constexpr MakerFile kPkiDf = {0xDF01, 0x01, {0x01, 0x01, 0x00}, 0};
constexpr MakerFile kKeyFile = {0xFF01, 0x05, {0xFF, 0xFF, 0xFF}, 128};
constexpr MakerFile kPinFile = {0xFF02, 0x05, {0xFF, 0xFF, 0xFF}, 192};
constexpr MakerFile kFe03 = {0xFE03, 0x05, {0x00, 0x00, 0x00}, 112};
constexpr MakerFile kSymKeyFile = {0xAB88, 0x05, {0x00, 0x00, 0x00}, 2065};
constexpr MakerFile kContainerFile = {0xAB99, 0x05, {0x00, 0x00, 0x00}, 1088};
constexpr MakerFile kLabelFile = {0xEF01, 0x05, {0x00, 0x00, 0x00}, 256};
constexpr MakerFile kObjectFile = {0xAB77, 0x05, {0x00, 0x00, 0x00}, 8192};

constexpr MakerFile PrivateKeyFile(std::uint16_t fid)
{
    return {fid, 0x05, {0xFF, 0x01, 0x01}, 1536};
}

constexpr MakerFile CertificateFile(std::uint16_t fid)
{
    return {fid, 0x05, {0x00, 0x00, 0x00}, 2048};
}

constexpr std::uint8_t kGetChallenge[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
constexpr std::uint8_t kErase[5] = {0x00, 0xD8, 0x00, 0x00, 0x00};
constexpr std::uint8_t kActivate[5] = {0x00, 0x44, 0x05, 0x00, 0x00};

// The PIN and its field: the caller's when given, else the default.
struct PinChoice {
    const std::uint8_t* bytes;
    std::uint32_t length;
};

bool ChoosePin(const std::uint8_t* given, std::uint32_t length, const WnrFormatSecrets& secrets, PinChoice& out)
{
    if (given == nullptr || length == 0) {
        out = {secrets.defaultPin, secrets.defaultPinLength};
        return true;
    }
    out = {given, length};
    return length <= kPinField;
}

std::uint8_t Tries(std::uint32_t value)
{
    const std::uint8_t tries = static_cast<std::uint8_t>(value);
    return tries >= 2 && tries <= 15 ? tries : 10;
}

// One run of the procedure: sends commands until one fails, then sends nothing more.
class CMakerRun {
public:
    CMakerRun(WNR_DEVICE_INFO* device, void* window) : m_device(device), m_window(window) {}

    bool Failed() const { return m_status != WNR_OK; }
    const CCardAnswer& answer() const { return m_answer; }

    bool Send(std::uint8_t step, const std::uint8_t* apdu, std::uint32_t length,
              std::uint8_t secrets = kWnrSecretNone, std::uint32_t timeout = kWnrDefaultTimeout)
    {
        if (Failed())
            return false;
        WnrCardCall call;
        call.secrets = secrets;
        call.timeout = timeout;
        const WNR_STATUS status = wnrCardSend(m_device, apdu, length, call, m_answer);
        if (status != WNR_OK)
            Fail(step, status);
        return status == WNR_OK;
    }

    void Fail(std::uint8_t step, WNR_STATUS status)
    {
        m_step = step;
        m_status = status;
    }

    bool Select(std::uint8_t step, std::uint16_t fid)
    {
        const std::uint8_t apdu[7] = {0x00, 0xA4, 0x00, 0x00, 0x02, Hi(fid), Lo(fid)};
        return Send(step, apdu, sizeof apdu);
    }

    bool Create(std::uint8_t step, const MakerFile& f, std::uint32_t timeout = kWnrDefaultTimeout)
    {
        const std::uint8_t apdu[21] = {0x00, 0xE0, 0x00, 0x00, 0x10, Hi(f.fid), Lo(f.fid), 0, 0, 0, 0, f.kind,
                                       f.access[0], f.access[1], f.access[2], Hi(f.size), Lo(f.size), 0, 0, 0, 0};
        return Send(step, apdu, sizeof apdu, kWnrSecretNone, timeout);
    }

    // UPDATE BINARY 00 D6 offset Lc data (at most 255 bytes).
    bool Update(std::uint8_t step, std::uint32_t offset, const std::uint8_t* data, std::uint32_t length,
                std::uint8_t secrets = kWnrSecretNone)
    {
        CWipedBuffer<5 + 255> apdu;
        apdu.data()[0] = 0x00;
        apdu.data()[1] = 0xD6;
        apdu.data()[2] = static_cast<std::uint8_t>(offset >> 8);
        apdu.data()[3] = static_cast<std::uint8_t>(offset);
        apdu.data()[4] = static_cast<std::uint8_t>(length);
        std::memcpy(apdu.data() + 5, data, length);
        return Send(step, apdu.data(), 5 + length, secrets);
    }

    void Progress(std::uint32_t message, std::uintptr_t value = 0)
    {
        if (!Failed())
            platform::SendProgress(m_window, message, value);
    }
    void Step() { Progress(platform::kProgressStepIt); }

    WNR_STATUS Finish(std::uint8_t* failedStep)
    {
        Progress(platform::kProgressSetPos, 100);
        if (failedStep != nullptr)
            *failedStep = m_step;
        return m_status;
    }

private:
    static std::uint8_t Hi(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }
    static std::uint8_t Lo(std::uint16_t v) { return static_cast<std::uint8_t>(v); }

    WNR_DEVICE_INFO* m_device;
    void* m_window;
    CCardAnswer m_answer;
    WNR_STATUS m_status = WNR_OK;
    std::uint8_t m_step = 0;
};

// A 24-byte PIN record: the PIN padded with FF to 16 bytes, five bytes of counters and
// rights, three zero bytes.
void PinRecord(std::uint8_t* record, const std::uint8_t* pin, std::uint32_t length, const std::uint8_t tail[5])
{
    std::memset(record, 0xFF, kPinField);
    std::memcpy(record, pin, length);
    std::memcpy(record + kPinField, tail, 5);
    std::memset(record + kPinField + 5, 0x00, 3);
}

// Erase: the card's challenge enciphered under the management key answers EXTERNAL
// AUTHENTICATE with key 02; only then does the card take 00 D8.
void Erase(CMakerRun& run, const WnrFormatSecrets& secrets)
{
    if (!run.Send(1, kGetChallenge, sizeof kGetChallenge))
        return;
    if (run.answer().dataLength() < 8) {
        run.Fail(1, WNR_SCARD_E_UNEXPECTED);
        return;
    }
    CWipedBuffer<13> authenticate;
    const std::uint8_t head[5] = {0x00, 0x82, 0x00, 0x02, 0x08};
    std::memcpy(authenticate.data(), head, sizeof head);
    std::uint32_t length = 0;
    const WNR_STATUS status = wnr3DesEncryptBuffer(run.answer().data(), 8, secrets.managementKey, 16, nullptr,
                                                   WNR_DES_MODE_ECB, authenticate.data() + 5, &length);
    if (status != WNR_OK) {
        run.Fail(2, status);
        return;
    }
    if (run.Send(2, authenticate.data(), 13, kWnrSecretCommand))
        run.Send(3, kErase, sizeof kErase);
    run.Step();
}

void WriteMf(CMakerRun& run, const WnrFormatSecrets& secrets)
{
    run.Create(4, kMf, kRootTimeout);
    run.Step();
    run.Create(5, kMfKeyFile);
    run.Step();
    const std::uint8_t tails[2][8] = {{0x0F, 0x0F, 0xFF, 0xFF, 0x5A, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF, 0xA5, 0, 0, 0}};
    CWipedBuffer<24> record;
    for (std::uint8_t i = 0; i < 2; ++i) {
        std::memcpy(record.data(), secrets.managementKey, 16);
        std::memcpy(record.data() + 16, tails[i], 8);
        run.Update(static_cast<std::uint8_t>(6 + i), 24u * i, record.data(), 24, kWnrSecretCommand);
        if (i == 0)
            run.Step();
    }
}

void WriteKeysAndPins(CMakerRun& run, const WnrFormatSecrets& secrets, const PinChoice& so, std::uint8_t soTries,
                      const PinChoice& user, std::uint8_t userTries)
{
    run.Step();
    run.Select(8, kMf.fid);
    run.Create(9, kPkiDf, kRootTimeout);
    run.Step();

    run.Create(10, kKeyFile);
    run.Step();
    const std::uint8_t* keys[2] = {secrets.keyRecord1, wnrLineKey()};
    CWipedBuffer<18> keyRecord;
    for (std::uint8_t i = 0; i < 2; ++i) {
        keyRecord.data()[0] = 0x85;
        keyRecord.data()[1] = 0x10;
        std::memcpy(keyRecord.data() + 2, keys[i], 16);
        run.Update(static_cast<std::uint8_t>(11 + i), 18u * i, keyRecord.data(), 18, kWnrSecretCommand);
        if (i == 0)
            run.Step();
    }

    run.Step();
    run.Select(13, kPkiDf.fid);
    run.Create(14, kPinFile);
    run.Step();
    const std::uint8_t userTail[5] = {userTries, userTries, 0x05, 0x05, 0x5A};
    const std::uint8_t fixedTails[3][5] = {{3, 3, 0x04, 0x05, 0x5A}, {3, 3, 0x04, 0x05, 0x5A}, {3, 3, 0xFF, 0x05, 0x5A}};
    const std::uint8_t soTail[5] = {soTries, soTries, 0xFF, 0xFF, 0x5A};
    CWipedBuffer<24> pinRecord;
    for (std::uint8_t i = 0; i < 5; ++i) {
        if (i == 0)
            PinRecord(pinRecord.data(), user.bytes, user.length, userTail);
        else if (i == 4)
            PinRecord(pinRecord.data(), so.bytes, so.length, soTail);
        else
            PinRecord(pinRecord.data(), secrets.fixedPinRecords[i - 1], kPinField, fixedTails[i - 1]);
        run.Update(static_cast<std::uint8_t>(15 + i), 24u * i, pinRecord.data(), 24, kWnrSecretCommand);
        run.Step();
    }
}

void WriteContainers(CMakerRun& run)
{
    run.Step();
    run.Select(20, kPkiDf.fid);
    run.Create(21, kContainerFile);
    run.Step();
    const std::uint8_t zeros[128] = {};
    for (std::uint16_t i = 0; i < 4; ++i) {
        const std::uint16_t ids[6] = {
            static_cast<std::uint16_t>(0xAB11 + 0x20 * i), static_cast<std::uint16_t>(0xFF11 + 0x20 * i),
            static_cast<std::uint16_t>(0xCB01 + 2 * i),    static_cast<std::uint16_t>(0xAB21 + 0x20 * i),
            static_cast<std::uint16_t>(0xFF21 + 0x20 * i), static_cast<std::uint16_t>(0xCB02 + 2 * i)};
        std::uint8_t head[16] = {static_cast<std::uint8_t>(0xF1 + i), 'O', 0x00, 0x00};
        for (int k = 0; k < 6; ++k) {
            head[4 + 2 * k] = static_cast<std::uint8_t>(ids[k] >> 8);
            head[5 + 2 * k] = static_cast<std::uint8_t>(ids[k]);
        }
        const std::uint8_t step = static_cast<std::uint8_t>(22 + 3 * i);
        run.Update(step, 272u * i, head, sizeof head);
        run.Update(static_cast<std::uint8_t>(step + 1), 272u * i + 16, zeros, sizeof zeros);
        run.Update(static_cast<std::uint8_t>(step + 2), 272u * i + 144, zeros, sizeof zeros);
        run.Step();
    }
    for (std::uint16_t i = 0; i < 4; ++i) {
        const MakerFile files[4] = {PrivateKeyFile(static_cast<std::uint16_t>(0xFF11 + 0x20 * i)),
                                    CertificateFile(static_cast<std::uint16_t>(0xCB01 + 2 * i)),
                                    PrivateKeyFile(static_cast<std::uint16_t>(0xFF21 + 0x20 * i)),
                                    CertificateFile(static_cast<std::uint16_t>(0xCB02 + 2 * i))};
        for (std::uint8_t k = 0; k < 4; ++k) {
            const std::uint8_t step = static_cast<std::uint8_t>(34 + 8 * i + 2 * k);
            run.Select(step, kPkiDf.fid);
            run.Create(static_cast<std::uint8_t>(step + 1), files[k]);
            run.Step();
        }
    }
}

void WriteLabelAndObjects(CMakerRun& run, const char* label, std::uint32_t labelLength)
{
    run.Select(66, kPkiDf.fid);
    run.Create(67, kLabelFile);
    run.Step();
    std::uint8_t area[128] = {};
    std::memcpy(area, label, labelLength);
    run.Update(68, 0, area, sizeof area);
    const std::uint8_t zeros[128] = {};
    run.Update(68, 128, zeros, sizeof zeros);

    run.Step();
    run.Select(77, kPkiDf.fid);
    run.Create(78, kObjectFile);
    std::uint8_t block[128] = {};
    std::memcpy(block + 64, kObjectFileMarker, sizeof kObjectFileMarker - 1);
    run.Update(79, 0, block, sizeof block);
}

}  // namespace

WNR_STATUS wnrFormatKdmDevice(WNR_DEVICE_INFO* device, void* progressWindow, const WnrFormatArgs& args,
                              std::uint8_t* failedStep) noexcept
{
    if (failedStep != nullptr)
        *failedStep = 0;
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    const CFormatSecrets secrets;
    PinChoice so{}, user{};
    if (!ChoosePin(args.soPin, args.soPinLen, secrets.values(), so) ||
        !ChoosePin(args.userPin, args.userPinLen, secrets.values(), user))
        return WNR_SCARD_E_INVALID_PARAMETER;
    const bool labelGiven = args.label != nullptr && args.labelLen <= kMaxLabel;
    const char* label = labelGiven ? args.label : kDefaultLabel;
    const std::uint32_t labelLength = labelGiven ? args.labelLen : sizeof kDefaultLabel - 1;

    CMakerRun run(device, progressWindow);
    run.Progress(platform::kProgressSetPos, 0);
    // A key whose MF answers has a file system, which only the management key may erase;
    // a blank key has nothing to erase.
    const std::uint8_t selectMf[7] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
    CCardAnswer probe;
    if (wnrCardSend(device, selectMf, sizeof selectMf, WnrCardCall{}, probe) == WNR_OK)
        Erase(run, secrets.values());

    WriteMf(run, secrets.values());
    WriteKeysAndPins(run, secrets.values(), so, Tries(args.soPinTries), user, Tries(args.userPinTries));

    run.Step();
    run.Select(72, kPkiDf.fid);
    run.Create(73, kFe03);

    run.Step();
    run.Select(74, kPkiDf.fid);
    run.Create(75, kSymKeyFile);
    const std::uint8_t noKeys[1] = {0x00};
    run.Update(76, 0, noKeys, sizeof noKeys);

    WriteContainers(run);
    WriteLabelAndObjects(run, label, labelLength);

    // Activation ends the files' creation state: from here their access rules hold.
    run.Select(82, kMf.fid);
    run.Select(83, kPkiDf.fid);
    run.Send(84, kActivate, sizeof kActivate);
    run.Step();
    run.Select(85, kMf.fid);
    run.Send(86, kActivate, sizeof kActivate);
    return run.Finish(failedStep);
}
