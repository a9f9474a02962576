// The token access layer: context, slots, PINs, the token's containers, secret keys and
// data objects, reached through the token library. The data-object file is read and
// written here block by block, so that every chain the key holds is checked before it is
// followed.
#include "CI_interface.h"

#include "CI_dispatch.h"
#include "wnr_mutex.h"

#include "platform/secure_wipe.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr const char* kSourceName = "CI_interface";
// The card's status word for a file that is not found. CI_I_InitToken takes it as the sign of a
// blank key and goes on.
constexpr std::uint32_t kStatusFileNotFound = 0x6A82;

// The marker at byte 64 of block 0 of an initialised data-object file.
constexpr char kDataMarker[] = "This's not Init....by kvt";
// The length leaves out the closing NUL, so bytes 64 to 88 of block 0 are compared and written.
constexpr std::uint32_t kDataMarkerLen = 25;
// An index byte of 0 means a free block. Otherwise its low seven bits name the next block of the
// object, or hold this value in the last one.
constexpr std::uint8_t kLastBlock = 0x7F;
// Set on the index byte of an object's first block. An object in blocks 3 and 5 has 0x85 at index
// 3 (first block, next is 5) and 0x7F at index 5.
constexpr std::uint8_t kFirstBlockBit = 0x80;

struct ModelRow {
    std::uint8_t type;
    const char* description;
    const char* label;
};

// Slot description and default token label by device type.
constexpr ModelRow kModels[] = {
    {1, "ZEMV PCSC PRX731 ", "ZEMV PCSC PRX731 "},
    {17, "ZEMV HID PRX731 ", "ZEMV HID PRX731 "},
    {18, "ZEMV HID TMV40 ", "ZEMV HID TMV40 "},
    {20, "ZEMV opTiva518", "ZEMV opTiva518 "},
    {21, "ZEMV opTiva518", "ZEMV opTiva518"},
    {33, "ZEMV MASS PRX732 ", "ZEMV MASS PRX732 "},
    {34, "ZEMV MASS PRX733 ", "ZEMV MASS PRX733 "},
    {35, "ZEMV Mass opTiva519", "ZEMV Mass opTiva519"},
    {37, "ZEMV MASS opTiva520 ", "ZEMV MASS opTiva520 "},
    {38, "ZEMV MASS opTiva520 ", "ZEMV MASS opTiva520 "},
};
constexpr ModelRow kOtherModel = {0, "ZEMV smart card device ", "ZEMV smart card device "};

// Types without a row get the general one, so there is a result for whatever number a device
// reports.
const ModelRow& ModelOf(std::uint8_t type)
{
    for (const ModelRow& row : kModels)
        if (row.type == type)
            return row;
    return kOtherModel;
}

// Hands the status back unchanged, so that a failing path can log and return in one statement.
CK_RV LogStatus(const char* line, std::uint32_t status)
{
    CI_LogText(line);
    CI_LogValue(status);
    return status;
}

// The container a label names, the label taken as a NUL-ended name of at most 124 bytes.
struct ContainerLookup {
    WNR_CONTAINER_INFO container;
    char name[128];
    // A missing or empty label: CKR_GENERAL_ERROR; one the token cannot store:
    // CKR_ATTRIBUTE_VALUE_INVALID; otherwise the token library's status of the search.
    std::uint32_t status;
    // Tells CKR_* values from token statuses, which share the one status field. Callers test it
    // first and pass a refusal on without logging it as a token failure.
    bool refused;  // the label itself was refused (status is a CKR_* value)
    bool Found() const { return !refused && status == 0; }
};

ContainerLookup FindContainer(WNR_DEVICE_INFO* device, const std::uint8_t* label, std::uint32_t labelLen)
{
    ContainerLookup lookup;
    std::memset(&lookup, 0, sizeof lookup);
    // The lookup counts as refused until the label has passed both tests, so the early returns
    // need only set the status.
    lookup.refused = true;
    if (label == nullptr || labelLen == 0) {
        lookup.status = CKR_GENERAL_ERROR;
        return lookup;
    }
    if (labelLen > CI_MAX_CONTAINER_LABEL) {
        lookup.status = CKR_ATTRIBUTE_VALUE_INVALID;
        return lookup;
    }
    lookup.refused = false;
    // The whole record was zeroed above, so the copied label is followed by a NUL.
    std::memcpy(lookup.name, label, labelLen);
    lookup.status = wnrTokenGetContainerByName(device, &lookup.container, lookup.name);
    return lookup;
}

// The ID as stored in a container: any "#6" or "#3" suffix of a listed ID dropped, at most
// 125 bytes, behind a length byte.
std::uint32_t StoredIdLength(const std::uint8_t* id, std::uint32_t idLen)
{
    if (id == nullptr)
        return 0;
    // A listed ID ends in a suffix that AddContainerItem put there; storing it would make the ID
    // grow with each round. "AB#6" gives 2, and an ID without a suffix keeps its length. One
    // suffix is dropped, not several.
    if (idLen >= 2 && id[idLen - 2] == '#' && (id[idLen - 1] == '3' || id[idLen - 1] == '6'))
        idLen -= 2;
    return std::min(idLen, CI_MAX_CONTAINER_ID);
}

void StoreId(std::uint8_t (&area)[126], const std::uint8_t* id, std::uint32_t idLen)
{
    // Cleared first, so the bytes behind a short ID are zeros and not leftovers of the stack. The
    // area is one length byte and 125 bytes of ID.
    std::memset(area, 0, sizeof area);
    const std::uint32_t n = StoredIdLength(id, idLen);
    area[0] = static_cast<std::uint8_t>(n);
    if (n != 0)
        std::memcpy(area + 1, id, n);
}

// Removes a container left with neither key pair nor certificate.
std::uint32_t DropEmptyContainer(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO& container)
{
    // 0x01 and 0x02 are the two key pairs, 0x10 and 0x20 their certificates. The test reads the
    // record in memory, so the caller must have cleared the bit of the part it just deleted.
    if ((container.flags & 0x33) != 0)
        return 0;
    const std::uint32_t status = wnrTokenDeleteContainer(device, &container);
    if (status != 0)
        return LogStatus("------>wnrTokenDeleteContainer error ", status);
    return 0;
}

// ---- Data-object file ------------------------------------------------------------------

bool HasMarker(const std::uint8_t* block0)
{
    return std::memcmp(block0 + 64, kDataMarker, kDataMarkerLen) == 0;
}

std::uint32_t ReadBlock(WNR_DEVICE_INFO* device, std::uint32_t block, std::uint8_t* out)
{
    // Reads from whichever file is selected: ReadIndex has to come before it in the same sequence.
    return wnrTokenReadBinary(device, block * CI_DATA_BLOCK, CI_DATA_BLOCK, out);
}

// Selects the file and reads block 0.
std::uint32_t ReadIndex(WNR_DEVICE_INFO* device, std::uint8_t (&block0)[CI_DATA_BLOCK])
{
    // The selection outlasts this call, and the block reads and writes that follow in the callers
    // depend on it.
    std::uint32_t status = wnrTokenSelectObjectEF(device);
    if (status != 0)
        return LogStatus("------>wnrTokenSelectObjectEF error ", status);
    status = ReadBlock(device, 0, block0);
    if (status != 0)
        return LogStatus("------>wnrTokenReadBinary error ", status);
    return 0;
}

// Writes block 0 as an empty, initialised file.
std::uint32_t InitialiseIndex(WNR_DEVICE_INFO* device, std::uint8_t (&block0)[CI_DATA_BLOCK])
{
    // The caller's copy is reset along with the token's, so it can go on at once with an index in
    // which the blocks are free.
    std::memset(block0, 0, sizeof block0);
    std::memcpy(block0 + 64, kDataMarker, kDataMarkerLen);
    const std::uint32_t status = wnrTokenUpdateBinary(device, 0, CI_DATA_BLOCK, block0);
    if (status != 0)
        return LogStatus("------>wnrTokenUpdateBinary <indexbuf> error ", status);
    return 0;
}

std::uint32_t WriteIndex(WNR_DEVICE_INFO* device, const std::uint8_t* block0)
{
    // Writes the index entries, one byte for each block, and not the whole of block 0.
    const std::uint32_t status = wnrTokenUpdateBinary(device, 0, CI_DATA_BLOCKS, block0);
    if (status != 0)
        return LogStatus("------>wnrTokenReadBinary : Write Index error ", status);
    return 0;
}

}  // namespace

// ---- Helpers ---------------------------------------------------------------------------------

void CI_PadText(CK_UTF8CHAR* field, std::size_t width, const char* text, std::size_t textLen)
{
    // PKCS#11 text fields are filled with blanks and carry no closing NUL. The text itself must
    // end in one even when textLen is given, because strlen runs over it.
    std::memset(field, ' ', width);
    const std::size_t n = std::min(width, std::min(textLen, std::strlen(text)));
    std::memcpy(field, text, n);
}

std::uint32_t CI_KeyPairOfId(const std::uint8_t* id, std::uint32_t idLen)
{
    // "#3" means pair 2, the signature pair. Everything else is pair 1, the exchange pair: "#6",
    // an ID without a suffix, one shorter than two bytes, or null.
    return (id != nullptr && idLen >= 2 && id[idLen - 2] == '#' && id[idLen - 1] == '3') ? 2 : 1;
}

CK_RV CI_MapTokenStatus(std::uint32_t status)
{
    // The PIN states get codes an application can act on. The rest goes through CI_DeviceErrorOf
    // and ends as one of two device errors.
    switch (status) {
    case 0:
        return CKR_OK;
    case WNR_SCARD_W_WRONG_CHV:
        CI_LogText("------>Pin ERROR ");
        return CKR_PIN_INCORRECT;
    case WNR_SCARD_W_CHV_BLOCKED:
        CI_LogText("------>token is locked ");
        return CKR_PIN_LOCKED;
    case WNR_SW_FACTORY_PIN:
        CI_LogText("------>factory PIN ");
        return CKR_PIN_EXPIRED;
    default:
        LogStatus("------>token status ", status);
        return CI_DeviceErrorOf(status);
    }
}

CK_RV CI_DeviceErrorOf(std::uint32_t status)
{
    constexpr std::uint32_t kCardMemoryFull = 0x6A84;
    // A full key shows up in three forms: the card's status word, the library's disk-full error,
    // and the CKR_DEVICE_MEMORY that CI_I_WriteData returns itself when too few blocks are free.
    const bool full = status == kCardMemoryFull || status == WNR_ERROR_DISK_FULL || status == CKR_DEVICE_MEMORY;
    return full ? CKR_DEVICE_MEMORY : CKR_DEVICE_ERROR;
}

bool CI_IsMakerFamily(const WNR_DEVICE_INFO* device)
{
    // Decides who has a data-object file (CI_I_ListData) and whose secret keys are listed
    // (CI_I_EnumTokenObj).
    const std::uint8_t t = device->type;
    return t == 20 || t == 21 || (t >= 35 && t <= 39);
}

// ---- Context and slots -------------------------------------------------------------------------

std::uint32_t CI_I_InitDeviceEnv()
{
    if (const std::uint32_t entered = CI_EnterDevice(nullptr))
        return entered;
    return wnrTokenEstablishContext();
}

std::uint32_t CI_I_ReleaseDeviceEnv()
{
    // Releasing the context would close the keys for the whole process, and through the
    // device service for others too; the module keeps it.
    return 0;
}

CK_RV CI_I_GetDeviceList(WNR_DEVICE_INFO* devices[WNR_MAX_DEVICES], std::uint32_t& count)
{
    // Set before anything can fail, so an error return gives an empty list.
    count = 0;
    if (CI_EnterDevice(nullptr) != 0)
        return CKR_DEVICE_ERROR;
    WNR_DEVICE_INFO listed[WNR_MAX_DEVICES];
    std::memset(listed, 0, sizeof listed);
    // Goes in as the room in the array and comes back as the number found. The loop still checks
    // it against the array's size.
    std::uint32_t listedCount = WNR_MAX_DEVICES;
    const std::uint32_t status = wnrTokenListDevices(WNR_MODEL_FILTER, listed, &listedCount);
    if (status != 0) {
        LogStatus("------>wnrTokenListDevices error...", status);
        return CKR_FUNCTION_FAILED;
    }
    CK_RV rv = CKR_OK;
    for (std::uint32_t i = 0; i < listedCount && i < WNR_MAX_DEVICES; ++i) {
        auto* record = static_cast<WNR_DEVICE_INFO*>(WNR_MALLOC(sizeof(WNR_DEVICE_INFO)));
        if (record == nullptr) {
            CI_LogText("------>wnr_malloc error...");
            rv = CKR_HOST_MEMORY;
            break;
        }
        std::memcpy(record, &listed[i], sizeof *record);
        // A device that does not connect is dropped and the others are still listed, so one bad
        // key does not hide the rest.
        std::uint32_t s = wnrTokenConnect(record, 1);
        if (s != 0) {
            LogStatus("------>wnrTokenConnect error ", s);
            CI_FreeDeviceRecord(record);
            continue;
        }
        s = wnrTokenSelectPkiWorkDF(record, 1);
        // The device is kept all the same: a blank key has no PKI directory yet, and it must be
        // listed before CI_I_InitToken can set it up.
        if (s != 0)
            LogStatus("------>wnrTokenSelectPkiWorkDF error ", s);
        // The list is filled without gaps, whatever was skipped. The record now belongs to the
        // caller, who gives it back through CI_FreeDeviceRecord.
        devices[count++] = record;
    }
    platform::SecureWipe(listed, sizeof listed);
    // Lack of memory is the one failure that undoes the list: the records gathered so far are
    // freed, and the caller gets none.
    if (rv != CKR_OK) {
        for (std::uint32_t i = 0; i < count; ++i)
            CI_FreeDeviceRecord(devices[i]);
        count = 0;
    }
    return rv;
}

void CI_FreeDeviceRecord(WNR_DEVICE_INFO* device)
{
    wnr_free(device);
}

void CI_I_SetSlotTokenInfo(std::uint8_t deviceType, CK_SLOT_INFO& slotInfo, CK_TOKEN_INFO& tokenInfo)
{
    // Fills both structures from the device type alone, without a command to the key.
    // CI_I_GetTokenInfo later replaces the blank serial number and the model's label with what the
    // token holds.
    const ModelRow& model = ModelOf(deviceType);
    std::memset(&slotInfo, 0, sizeof slotInfo);
    CI_PadText(slotInfo.slotDescription, sizeof slotInfo.slotDescription, model.description);
    CI_PadText(slotInfo.manufacturerID, sizeof slotInfo.manufacturerID, "ZEMV UK ");
    slotInfo.flags = CKF_TOKEN_PRESENT;
    slotInfo.hardwareVersion = {1, 2};
    slotInfo.firmwareVersion = {1, 3};

    std::memset(&tokenInfo, 0, sizeof tokenInfo);
    CI_PadText(tokenInfo.label, sizeof tokenInfo.label, model.label);
    CI_PadText(tokenInfo.manufacturerID, sizeof tokenInfo.manufacturerID, "ZEMV UK ");
    CI_PadText(tokenInfo.model, sizeof tokenInfo.model, "model ");
    CI_PadText(tokenInfo.serialNumber, sizeof tokenInfo.serialNumber, "");
    tokenInfo.flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    // Tells applications that the figure is not known, which differs from a count of 0.
    tokenInfo.ulMaxSessionCount = CK_UNAVAILABLE_INFORMATION;
    tokenInfo.ulMaxRwSessionCount = CK_UNAVAILABLE_INFORMATION;
    tokenInfo.ulMaxPinLen = 8;
    tokenInfo.ulMinPinLen = 4;
    tokenInfo.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    tokenInfo.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    tokenInfo.ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    tokenInfo.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    tokenInfo.hardwareVersion = {1, 2};
    tokenInfo.firmwareVersion = {1, 3};
}

std::uint32_t CI_I_GetSlotInfo(WNR_DEVICE_INFO*, CK_SLOT_INFO& info)
{
    // Answered from what the module knows, without the key: the version the key reports
    // was never shown, and a slot's information must not wait for the device while
    // another program holds it.
    info.firmwareVersion = {1, 3};
    return 0;
}

std::uint32_t CI_I_GetTokenInfo(WNR_DEVICE_INFO* device, CK_TOKEN_INFO& info)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    char serial[32] = {};
    // One byte less than the buffer, so the serial number stays NUL-ended for CI_PadText.
    std::uint32_t serialLen = sizeof serial - 1;
    std::uint32_t status = wnrTokenGetSn(device, serial, &serialLen);
    if (status != 0)
        return LogStatus("------>wnrTokenGetSn error.ret is ", status);
    CI_PadText(info.serialNumber, sizeof info.serialNumber, serial, std::min<std::uint32_t>(serialLen, 15));
    // The label file holds up to 128 bytes; the token field shows the first 32.
    char label[129] = {};
    std::uint32_t labelLen = sizeof label;
    status = wnrTokenGetDeviceLabel(device, label, &labelLen);
    // A label that cannot be read is only logged: the label already in info stays and the call
    // succeeds. A missing serial number, in contrast, fails the call above.
    if (status != 0)
        LogStatus("------>wnrTokenGetDeviceLabel error ", status);
    else
        CI_PadText(info.label, sizeof info.label, label, std::min<std::uint32_t>(labelLen, sizeof label - 1));
    return 0;
}

std::uint32_t CI_I_ModifyTokenLabel(WNR_DEVICE_INFO* device, const char* label)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    // At most 64 bytes are sent. A label of 64 or more needs no NUL, since the search for one
    // stops there.
    const std::uint32_t n = static_cast<std::uint32_t>(strnlen(label, 64));
    const std::uint32_t status = wnrTokenModifyDeviceLabel(device, label, n);
    if (status != 0)
        return LogStatus("------>wnrTokenModifyDeviceLabel error..", status);
    return 0;
}

CK_RV CI_I_InitToken(WNR_DEVICE_INFO* device, const std::uint8_t* soPin, std::uint32_t soPinLen, const char* label,
                     std::uint32_t labelLen)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return CI_MapTokenStatus(entered);
    // Reinitialising a token asks for its current SO PIN; a blank key (no PKI DF, or no
    // SO PIN file) takes the PIN given as its first one.
    std::uint32_t status = wnrTokenSelectPkiWorkDF(device, 1);
    // The PIN is tried only where the directory could be selected. Both steps leave their result
    // in status, so the test below covers a missing directory and a missing PIN file alike.
    if (status == 0) {
        std::uint8_t tries = 0;
        status = wnrTokenVerifySoPin(device, soPin, soPinLen, &tries);
    }
    // A wrong or blocked SO PIN stops here, before the format. Only success or a file not found
    // lets it go on.
    if (status != 0 && status != kStatusFileNotFound)
        return CI_MapTokenStatus(status);

    std::uint8_t failedStep = 0;
    status = wnrTokenFormatDevice(device, nullptr, soPin, soPinLen, 10, nullptr, 0, 10, 4, label, labelLen, &failedStep);
    // Failures of the format and of the reconnection become CKR_DEVICE_ERROR directly. They do not
    // pass through CI_MapTokenStatus, so they are not reported as PIN errors.
    if (status != 0) {
        LogStatus("------>wnrTokenFormatDevice", status);
        return CKR_DEVICE_ERROR;
    }
    status = wnrTokenReconnect(device, 0);
    if (status != 0) {
        LogStatus("------>wnrTokenReconnect error ", status);
        return CKR_DEVICE_ERROR;
    }
    // The token has been formatted and connected anew, so the directory is selected again for the
    // calls that follow.
    status = wnrTokenSelectPkiWorkDF(device, 1);
    if (status != 0)
        return CI_MapTokenStatus(LogStatus("------>wnrTokenSelectPkiWorkDF error ", status));
    return CKR_OK;
}

// ---- PINs ----------------------------------------------------------------------------------------

namespace {

// Before a command the key allows only under a verified user PIN (a secret key or a key
// pair made, imported or read): the PIN of this process's login verified again in the
// caller's sequence, since another program may have ended the key's verification (a wrong
// PIN tried, a logout) since the login. Without a login nothing is verified here, and the
// key refuses the command itself.
std::uint32_t VerifyLoginPin(WNR_DEVICE_INFO* device)
{
    return device->pinCached == 1 ? CI_VerifyCachedPin(device) : 0;
}

// A PIN operation's status: any failure but the PIN's own says so in the log too.
CK_RV MapPinStatus(std::uint32_t status)
{
    // CI_MapTokenStatus writes this same line for a wrong PIN, and lines of its own for a blocked
    // and a factory PIN. Leaving the three out here keeps the log from saying it twice.
    if (status != 0 && status != WNR_SCARD_W_WRONG_CHV && status != WNR_SCARD_W_CHV_BLOCKED &&
        status != WNR_SW_FACTORY_PIN)
        CI_LogText("------>Pin ERROR ");
    return CI_MapTokenStatus(status);
}

}  // namespace

CK_RV CI_I_Login(WNR_DEVICE_INFO* device, CK_USER_TYPE userType, const std::uint8_t* pin, std::uint32_t pinLen)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return CI_MapTokenStatus(entered);
    std::uint8_t tries = 0;
    // Every type other than CKU_USER is checked against the SO PIN. That PIN is not cached, so
    // VerifyLoginPin has nothing to repeat after an SO login.
    if (userType != CKU_USER)
        return MapPinStatus(wnrTokenVerifySoPin(device, pin, pinLen, &tries));
    // The stamp the cached PIN is kept with is read before the PIN reaches the key: a change
    // another program makes after this reading is noticed at the next use. Without a stamp
    // the PIN could not be kept safely, so it is not sent.
    CI_PIN_STAMP stamp;
    const std::uint32_t read = CI_ReadPinStamp(device, stamp);
    // CKR_FUNCTION_FAILED is passed on as it is, because CI_MapTokenStatus would turn it into
    // CKR_DEVICE_ERROR.
    if (read != 0)
        return read == CKR_FUNCTION_FAILED ? CKR_FUNCTION_FAILED : CI_MapTokenStatus(read);
    const std::uint32_t status = wnrTokenVerifyUserPin(device, pin, pinLen, &tries);
    if (status != 0)
        return MapPinStatus(status);
    // Reached only after the key has accepted the PIN, so a wrong one is never kept.
    CI_CachePin(device, pin, pinLen, stamp);
    return CKR_OK;
}

CK_RV CI_I_ModifyPin(WNR_DEVICE_INFO* device, std::uint32_t which, const std::uint8_t* oldPin, std::uint32_t oldPinLen,
                     const std::uint8_t* newPin, std::uint32_t newPinLen)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return CI_MapTokenStatus(entered);
    std::uint8_t tries = 0;
    // 1 means the user PIN, everything else the SO PIN. An SO PIN change ends here, since the
    // cache holds user PINs alone.
    if (which != 1)
        return MapPinStatus(wnrTokenModifySoPin(device, oldPin, oldPinLen, newPin, newPinLen, &tries));
    const std::uint32_t status = wnrTokenModifyUserPin(device, oldPin, oldPinLen, newPin, newPinLen, &tries);
    if (status != 0)
        return MapPinStatus(status);
    // The other programs drop their cached PINs unsent; a login of this one goes on with
    // the new PIN. Without a notice its own cached PIN goes too.
    const bool loggedIn = device->pinCached == 1;
    CI_PIN_STAMP stamp;
    // The notice stands first in the condition because it must go out even when this process is
    // not logged in; the other way round, && would skip it.
    if (CI_NoticePinChange(device, stamp) && loggedIn)
        CI_CachePin(device, newPin, newPinLen, stamp);
    else
        CI_ForgetPin(device);
    return CKR_OK;
}

std::uint32_t CI_I_InitPin(WNR_DEVICE_INFO* device, const std::uint8_t* pin, std::uint32_t pinLen)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    const std::uint32_t status = wnrTokenSetUserPin(device, pin, static_cast<std::uint8_t>(pinLen), 5);
    if (status != 0)
        return LogStatus("------>wnrTokenSetUserPin", status);
    CI_PIN_STAMP stamp;
    // The result is left aside: the PIN is set on the key by now, and this call caches none that
    // would need the stamp.
    CI_NoticePinChange(device, stamp);
    return 0;
}

std::uint32_t CI_I_ResetUserPinVerifyFlag(WNR_DEVICE_INFO* device)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    return wnrTokenResetUserPinVerifyFlag(device);
}

std::uint32_t CI_I_GenRandom(WNR_DEVICE_INFO* device, std::uint8_t* buffer, std::uint32_t length)
{
    // Entered without naming the device, as in CI_I_SymUpdate, where the null stands for no
    // selection.
    if (const std::uint32_t entered = CI_EnterDevice(nullptr))
        return entered;
    // The key answers multiples of 8 bytes, at most 248 a request: a scratch buffer takes
    // each piece, so that any length is filled whole.
    constexpr std::uint32_t kPiece = 248;
    std::uint8_t scratch[kPiece];
    std::uint32_t status = 0;
    for (std::uint32_t done = 0; done < length && status == 0;) {
        const std::uint32_t want = std::min(kPiece, length - done);
        // Rounds up to a multiple of 8. For 250 bytes the first round asks for 248 and the second
        // wants 2, asks for 8 and copies 2. As 248 is itself such a multiple, the request never
        // outgrows the scratch buffer.
        const std::uint32_t ask = (want + 7) & ~7u;
        status = wnrTokenGenRandom(device, scratch, ask);
        // After a failure the buffer may hold the pieces delivered before it, so the caller must
        // go by the status and not by the content.
        if (status == 0) {
            std::memcpy(buffer + done, scratch, want);
            done += want;
        }
    }
    // Outside the loop, so the scratch bytes are wiped after a failure as well.
    platform::SecureWipe(scratch, sizeof scratch);
    return status;
}

// ---- Enumeration -----------------------------------------------------------------------------------

namespace {

void AddContainerItem(const WNR_CONTAINER_INFO& c, std::int32_t kind, const char* suffix, CI_TOKEN_ITEM* items,
                      std::uint32_t& count)
{
    // There is no bound on items here; the caller provides the room (see CI_I_EnumTokenObj).
    CI_TOKEN_ITEM& item = items[count++];
    std::memset(&item, 0, sizeof item);
    item.kind = kind;
    // The length byte comes from the token and is capped before it is used. With the two bytes of
    // the suffix an ID takes at most 127.
    const std::uint32_t idLen = std::min<std::uint32_t>(c.id[0], CI_MAX_CONTAINER_ID);
    std::memcpy(item.id, c.id + 1, idLen);
    // Both pairs of a container share one stored ID. The suffix makes the listed IDs differ, and
    // CI_KeyPairOfId reads the pair back from it.
    std::memcpy(item.id + idLen, suffix, 2);
    item.idLen = idLen + 2;
    item.labelLen = static_cast<std::uint32_t>(strnlen(c.name, sizeof c.name - 1));
    std::memcpy(item.label, c.name, item.labelLen);
    // The record travels with the item, so CI_I_GetItemPubKey and CI_I_ReadCert can address the
    // container without searching for its name.
    item.container = c;
}

// A secret key of the key's listing as an item; label and ID as far as the record holds them.
void AddSecretKeyItem(const WNR_SYMKEY_INFO& k, CI_TOKEN_ITEM* items, std::uint32_t& count)
{
    CI_TOKEN_ITEM& item = items[count++];
    std::memset(&item, 0, sizeof item);
    item.kind = CI_KIND_SECRET_KEY;
    item.symKeySlot = k.slot;
    item.symKeyFlag = k.flag;
    CI_KeyTypeOfSymAlgorithm(k.algorithm, item.keyType, item.keyLen);
    item.labelLen = static_cast<std::uint32_t>(strnlen(k.name, 127));
    std::memcpy(item.label, k.name, item.labelLen);
    // Despite its name the value area holds the ID behind a length byte, as FillSymKeyRecord lays
    // it out, and not the key's bytes.
    item.idLen = std::min<std::uint32_t>(k.value[0], 127);
    std::memcpy(item.id, k.value + 1, item.idLen);
}

}  // namespace

std::uint32_t CI_I_EnumTokenObj(WNR_DEVICE_INFO* device, std::uint32_t pass, CI_TOKEN_ITEM* items,
                                std::uint32_t& count, CI_KEY_LISTING* listing)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    // The items array needs room for 16 entries and the data objects. Four containers give up to
    // four items each in the public pass; in the private pass they give two each, beside up to 8
    // secret keys.
    count = 0;
    // A listing handed in by the caller saves a second reading: the pass that finds it empty fills
    // it, and a later pass takes containers and data objects from it. Secret keys are not part of
    // it.
    const bool listed = listing != nullptr && listing->filled;
    WNR_CONTAINER_INFO containers[4];
    std::memset(containers, 0, sizeof containers);
    std::uint32_t containerCount = 4;
    std::uint32_t status = 0;
    if (listed) {
        std::memcpy(containers, listing->containers, sizeof containers);
        containerCount = listing->containerCount;
    } else if ((status = wnrTokenListContainers(device, containers, &containerCount)) != 0) {
        return LogStatus("------>wnrTokenListContainers error ", status);
    }
    // The same two flag bits stand for either half of a pair, so the pass decides whether the item
    // is the private or the public key.
    const std::int32_t keyKind = pass == CI_PASS_PRIVATE ? CI_KIND_PRIVATE_KEY : CI_KIND_PUBLIC_KEY;
    for (std::uint32_t i = 0; i < containerCount && i < 4; ++i) {
        const WNR_CONTAINER_INFO& c = containers[i];
        if (c.flags & 0x01) {
            CI_LogText("------>CONTAINER_EXCHANGE_KEY_PAIR_VALID ");
            CI_LogHex(c.id + 1, std::min<std::uint32_t>(c.id[0], CI_MAX_CONTAINER_ID));
            AddContainerItem(c, keyKind, "#6", items, count);
        }
        if (c.flags & 0x02)
            AddContainerItem(c, keyKind, "#3", items, count);
        // Certificates belong to the public pass alone, otherwise two passes would list them
        // twice.
        if (pass == CI_PASS_PUBLIC && (c.flags & 0x10)) {
            CI_LogText("------>CONTAINER_EXCHANGE_CERTIFICATE_VALID");
            AddContainerItem(c, CI_KIND_CERTIFICATE, "#6", items, count);
        }
        if (pass == CI_PASS_PUBLIC && (c.flags & 0x20)) {
            CI_LogText("------>CONTAINER_SIGNATURE_CERTIFICATE_VALID");
            AddContainerItem(c, CI_KIND_CERTIFICATE, "#3", items, count);
        }
    }
    if (pass == CI_PASS_PRIVATE && CI_IsMakerFamily(device)) {
        WNR_SYMKEY_INFO keys[8];
        std::memset(keys, 0, sizeof keys);
        std::uint32_t keyCount = 8;
        status = wnrTokenListSymKey(device, keys, &keyCount);
        if (status != 0)
            return LogStatus("------>wnrTokenListSymKey error ", status);
        for (std::uint32_t i = 0; i < keyCount && i < 8; ++i)
            AddSecretKeyItem(keys[i], items, count);
        // The records were copied into items above, so this stack copy is no longer needed.
        platform::SecureWipe(keys, sizeof keys);
    }
    std::uint32_t dataCount = 0;
    // Data objects are added in either pass, behind whatever the pass has found so far.
    if (listed) {
        dataCount = listing->dataCount;
        std::memcpy(items + count, listing->dataItems, dataCount * sizeof(CI_TOKEN_ITEM));
    } else if ((status = CI_I_ListData(device, items + count, dataCount)) != 0) {
        return LogStatus("------>CI_I_ListData error ", status);
    }
    // Filled only after both readings succeeded, so a failed pass leaves the listing unfilled and
    // the next one reads the token again. The copy needs count before the data objects are added
    // to it.
    if (listing != nullptr && !listed) {
        std::memcpy(listing->containers, containers, sizeof containers);
        listing->containerCount = containerCount;
        std::memcpy(listing->dataItems, items + count, dataCount * sizeof(CI_TOKEN_ITEM));
        listing->dataCount = dataCount;
        listing->filled = true;
    }
    count += dataCount;
    return 0;
}

// ---- Data objects ---------------------------------------------------------------------------------

bool CI_DataChain(const std::uint8_t index[CI_DATA_BLOCKS], std::uint32_t startBlock, std::uint32_t byteCount,
                  std::uint8_t blocks[CI_DATA_BLOCKS - 1], std::uint32_t& blockCount)
{
    // Follows the index from startBlock until byteCount bytes are covered, collecting the block
    // numbers in order. With blocks of 128 bytes, 302 bytes take three rounds, at 0, 128 and 256.
    // On false the collected numbers are not to be used.
    blockCount = 0;
    bool seen[CI_DATA_BLOCKS] = {};
    std::uint32_t block = startBlock;
    for (std::uint32_t covered = 0; covered < byteCount; covered += CI_DATA_BLOCK) {
        // Block 0 is the index itself, a number past the end would read outside the arrays, a
        // block seen before means a loop, and an entry of 0 is a free block. The range is tested
        // before the number is used as an index.
        if (block == 0 || block >= CI_DATA_BLOCKS || seen[block] || index[block] == 0)
            return false;
        seen[block] = true;
        blocks[blockCount++] = static_cast<std::uint8_t>(block);
        // The start block carries the first-block bit, which is no part of the link.
        const std::uint8_t link = index[block] & 0x7F;
        // The chain ends here, which is right only if the blocks so far cover all the bytes; a
        // shorter chain is broken.
        if (link == kLastBlock)
            return covered + CI_DATA_BLOCK >= byteCount;
        block = link;
    }
    // The bytes are covered although the last link leads on. That is accepted, because
    // CI_I_WriteData reserves one block more when content and length bytes fill their blocks
    // exactly. Zero bytes give false.
    return blockCount != 0;
}

std::uint32_t CI_I_ListData(WNR_DEVICE_INFO* device, CI_TOKEN_ITEM* items, std::uint32_t& count)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    count = 0;
    if (!CI_IsMakerFamily(device))
        return 0;  // the display family has no data-object file
    std::uint8_t block0[CI_DATA_BLOCK];
    std::uint32_t status = ReadIndex(device, block0);
    if (status != 0)
        return status;
    // Listing a file without the marker writes to the token: its index is reset, and the result is
    // an empty list.
    if (!HasMarker(block0))
        return InitialiseIndex(device, block0);
    for (std::uint32_t b = 1; b < CI_DATA_BLOCKS; ++b) {
        // Only first blocks carry the bit, so each object is listed once, however many blocks it
        // has.
        if ((block0[b] & kFirstBlockBit) == 0)
            continue;
        CI_TOKEN_ITEM& item = items[count++];
        std::memset(&item, 0, sizeof item);
        item.kind = CI_KIND_DATA;
        // For a data item idLen is not a length: it carries the start block, the number
        // CI_I_ReadData and CI_I_DeleteData take.
        item.idLen = b;
    }
    return 0;
}

std::uint32_t CI_I_ReadData(WNR_DEVICE_INFO* device, std::uint32_t startBlock, std::uint8_t* content,
                            std::uint32_t& length)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    // Stays 0 on every failure and is set at the very end.
    length = 0;
    std::uint8_t block0[CI_DATA_BLOCK];
    std::uint32_t status = ReadIndex(device, block0);
    if (status != 0)
        return status;
    // The range comes first because the number indexes block0. The bit then refuses free blocks
    // and those in the middle of an object.
    if (startBlock == 0 || startBlock >= CI_DATA_BLOCKS || (block0[startBlock] & kFirstBlockBit) == 0) {
        CI_LogText("------>data object start block invalid");
        return CKR_GENERAL_ERROR;
    }
    std::uint8_t first[CI_DATA_BLOCK];
    status = ReadBlock(device, startBlock, first);
    if (status != 0)
        return LogStatus("------>wnrTokenReadBinary error ", status);
    // The object starts with its length, high byte first: 0x01 0x2C is 300. The two length bytes
    // lie in the chain as well, so 302 bytes have to be covered.
    const std::uint32_t contentLen = (std::uint32_t{first[0]} << 8) | first[1];
    std::uint8_t blocks[CI_DATA_BLOCKS - 1];
    std::uint32_t blockCount = 0;
    // The length is read from the token, so it is held to the maximum before it sizes anything.
    // The blocks of a chain that passes then fit into the buffer below.
    if (contentLen > CI_MAX_DATA_OBJECT || !CI_DataChain(block0, startBlock, contentLen + 2, blocks, blockCount)) {
        CI_LogText("------>data object chain broken");
        CI_LogValue(startBlock);
        return CKR_DEVICE_ERROR;
    }
    // Without a buffer the call checks the chain and reports the length. The buffer's size is not
    // passed in, so a caller can ask this way first how much room it needs.
    if (content != nullptr) {
        std::uint8_t whole[CI_MAX_DATA_OBJECT + 2 + CI_DATA_BLOCK];
        std::memcpy(whole, first, CI_DATA_BLOCK);
        // Starts at 1, since the first block has been read already. The blocks are joined in chain
        // order, wherever they lie in the file.
        for (std::uint32_t i = 1; i < blockCount; ++i) {
            status = ReadBlock(device, blocks[i], whole + i * CI_DATA_BLOCK);
            if (status != 0) {
                platform::SecureWipe(whole, sizeof whole);
                return LogStatus("------>wnrTokenReadBinary error ", status);
            }
        }
        // Skips the two length bytes in front of the content.
        std::memcpy(content, whole + 2, contentLen);
        platform::SecureWipe(whole, sizeof whole);
    }
    platform::SecureWipe(first, sizeof first);
    length = contentLen;
    return 0;
}

std::uint32_t CI_I_WriteData(WNR_DEVICE_INFO* device, const std::uint8_t* content, std::uint32_t length,
                             std::uint32_t& startBlock)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    // 0 stands for no object, as block 0 is the index and can never start one.
    startBlock = 0;
    if (length > CI_MAX_DATA_OBJECT || (content == nullptr && length != 0))
        return CKR_DATA_LEN_RANGE;
    std::uint8_t block0[CI_DATA_BLOCK];
    std::uint32_t status = ReadIndex(device, block0);
    if (status != 0)
        return status;
    // A file without its marker would be wiped by the next listing, new object and all.
    if (!HasMarker(block0) && (status = InitialiseIndex(device, block0)) != 0)
        return status;
    // One block for each full 128 bytes and one more: 300 bytes of content give 302 >> 7 = 2, so 3
    // blocks. 125 bytes give 1 block, and 126 give 2, the second of which stays unused.
    const std::uint32_t needed = ((length + 2) >> 7) + 1;
    std::uint8_t chain[CI_DATA_BLOCKS - 1];
    std::uint32_t taken = 0;
    // Takes the lowest free blocks, which need not be neighbours; the index links them.
    for (std::uint32_t b = 1; b < CI_DATA_BLOCKS && taken < needed; ++b)
        if (block0[b] == 0)
            chain[taken++] = static_cast<std::uint8_t>(b);
    // Nothing has been written yet, so a full file is left unchanged.
    if (taken < needed)
        return CKR_DEVICE_MEMORY;

    std::uint8_t whole[CI_MAX_DATA_OBJECT + 2 + CI_DATA_BLOCK] = {};
    whole[0] = static_cast<std::uint8_t>(length >> 8);
    whole[1] = static_cast<std::uint8_t>(length);
    if (length != 0)
        std::memcpy(whole + 2, content, length);
    const std::uint32_t total = length + 2;
    for (std::uint32_t i = 0; i < needed && status == 0; ++i) {
        const std::uint32_t offset = i * CI_DATA_BLOCK;
        // The last piece may be shorter than a block. The comparison guards the unsigned
        // subtraction: with 126 bytes of content the second block has offset 128 and total 128, so
        // the piece is 0 and no write is made.
        const std::uint32_t piece = std::min(CI_DATA_BLOCK, total > offset ? total - offset : 0);
        if (piece != 0)
            status = wnrTokenUpdateBinary(device, chain[i] * CI_DATA_BLOCK, piece, whole + offset);
    }
    platform::SecureWipe(whole, sizeof whole);
    if (status != 0)
        return LogStatus("------>wnrTokenReadBinary error ", status);
    // The chain goes into the index last: until then the blocks are still free.
    for (std::uint32_t i = 0; i < needed; ++i)
        block0[chain[i]] = i + 1 < needed ? chain[i + 1] : kLastBlock;
    // Added after the links, since setting a link overwrites the byte. For an object of one block
    // the entry becomes 0x7F | 0x80 = 0xFF, and masking it gives 0x7F again.
    block0[chain[0]] |= kFirstBlockBit;
    // If this write fails, the index on the token is not known to hold the object, so startBlock
    // stays 0.
    if ((status = WriteIndex(device, block0)) != 0)
        return status;
    startBlock = chain[0];
    return 0;
}

std::uint32_t CI_I_DeleteData(WNR_DEVICE_INFO* device, std::uint32_t startBlock)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    std::uint8_t block0[CI_DATA_BLOCK];
    std::uint32_t status = ReadIndex(device, block0);
    if (status != 0)
        return status;
    // A file that was never initialised has no objects, so there is nothing to delete and no
    // reason to write to it.
    if (!HasMarker(block0)) {
        CI_LogText("------>Data Not Init ...");
        return 0;
    }
    if (startBlock == 0 || startBlock >= CI_DATA_BLOCKS)
        return CKR_GENERAL_ERROR;
    std::uint8_t wipe[CI_DATA_BLOCK] = {};
    // What a freed block is overwritten with: the marker text at its start, zeros behind it.
    std::memcpy(wipe, kDataMarker, kDataMarkerLen);
    bool seen[CI_DATA_BLOCKS] = {};
    std::uint32_t block = startBlock;
    // Bounded like a read: a broken link ends the walk instead of running through the file.
    while (block != 0 && block < CI_DATA_BLOCKS && !seen[block] && block0[block] != 0) {
        seen[block] = true;
        // Read before the entry is cleared, as it is the only pointer to the rest of the chain.
        const std::uint8_t link = block0[block] & 0x7F;
        wnrTokenUpdateBinary(device, block * CI_DATA_BLOCK, CI_DATA_BLOCK, wipe);
        block0[block] = 0;
        if (link == kLastBlock)
            break;
        block = link;
    }
    // The index goes out once, after the walk. For a start block that is already free the loop
    // does not run, and the index is written back unchanged.
    return WriteIndex(device, block0);
}

// ---- Containers, key pairs and certificates --------------------------------------------------------

namespace {

// The container of a new key pair: the one the label names, or a new one with the label
// as its name and the ID as its container ID.
std::uint32_t FindOrCreateContainer(WNR_DEVICE_INFO* device, const std::uint8_t* label, std::uint32_t labelLen,
                                    const std::uint8_t* id, std::uint32_t idLen, ContainerLookup& lookup)
{
    lookup = FindContainer(device, label, labelLen);
    // A container that is already there is used as it stands: the ID given applies to new
    // containers only.
    if (lookup.refused || lookup.Found())
        return lookup.status;
    // Flags and key sizes must start at 0: CI_I_GenRSAKeyPair reads the flags next to see whether
    // the pair exists.
    std::memset(&lookup.container, 0, sizeof lookup.container);
    std::memcpy(lookup.container.name, lookup.name, sizeof lookup.name);
    StoreId(lookup.container.id, id, idLen);
    const std::uint32_t status = wnrTokenNewContainer(device, &lookup.container);
    if (status != 0)
        return LogStatus("------>wnrTokenNewContainer error..", status);
    return 0;
}

// Deletes a certificate or a key pair, and the container when nothing is left in it. A
// container that is not there is nothing to do.
std::uint32_t DeletePart(WNR_DEVICE_INFO* device, const std::uint8_t* label, std::uint32_t labelLen,
                         const std::uint8_t* id, std::uint32_t idLen, bool certificate)
{
    ContainerLookup lookup = FindContainer(device, label, labelLen);
    if (lookup.refused)
        return lookup.status;
    if (!lookup.Found()) {
        CI_LogText("------>CI_I_GetContainerByID error ");
        return 0;
    }
    const std::uint32_t pair = CI_KeyPairOfId(id, idLen);
    WNR_CONTAINER_INFO& container = lookup.container;
    if (certificate) {
        const std::uint32_t status = wnrTokenDeleteContainerCert(device, &container, pair);
        if (status != 0)
            return LogStatus("------>wnrTokenDeleteContainerCert error ", status);
        // DropEmptyContainer decides by this copy. With flags 0x11, deleting the certificate
        // leaves 0x01 and the container stays; deleting the pair afterwards leaves 0 and the
        // container goes.
        container.flags &= static_cast<std::uint8_t>(~(pair == 1 ? 0x10 : 0x20));
    } else {
        const std::uint32_t status = wnrTokenDeleteContainerKeyPair(device, &container, pair);
        if (status != 0)
            return LogStatus("------>wnrTokenDeleteContainerKeyPair error ", status);
        container.flags &= static_cast<std::uint8_t>(~(pair == 1 ? 0x01 : 0x02));
    }
    return DropEmptyContainer(device, container);
}

// The container a label names, for the operations that need it present.
std::uint32_t ExistingContainer(WNR_DEVICE_INFO* device, const std::uint8_t* label, std::uint32_t labelLen,
                                const char* failureLine, ContainerLookup& lookup)
{
    // A container that is not found is an error here and is logged with the caller's line, while
    // DeletePart, CI_I_ModifyLabel and CI_I_ModifyID take it as nothing to do.
    lookup = FindContainer(device, label, labelLen);
    if (lookup.refused)
        return lookup.status;
    if (lookup.status != 0)
        return LogStatus(failureLine, lookup.status);
    return 0;
}

}  // namespace

std::uint32_t CI_I_WriteRSAKey(WNR_DEVICE_INFO* device, const std::uint8_t* label, std::uint32_t labelLen,
                               const std::uint8_t* id, std::uint32_t idLen, const WNR_RSA_PRIVATE_KEY& privateKey,
                               const WNR_RSA_PUBLIC_KEY& publicKey)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    // Entry comes first, then the PIN, then the commands that need it: the verification counts for
    // the sequence the caller has entered.
    if (const std::uint32_t verified = VerifyLoginPin(device))
        return verified;
    ContainerLookup lookup;
    std::uint32_t status = FindOrCreateContainer(device, label, labelLen, id, idLen, lookup);
    if (status != 0)
        return status;
    // The suffix of the ID decides which of the container's two pairs is written.
    status = wnrTokenWriteRsaKeyPair(device, &lookup.container, &publicKey, &privateKey, CI_KeyPairOfId(id, idLen));
    if (status != 0)
        return LogStatus("------>wnrTokenGenRsaKeyPair error..", status);
    return 0;
}

std::uint32_t CI_I_GenRSAKeyPair(WNR_DEVICE_INFO* device, std::uint32_t modulusBits, const std::uint8_t* label,
                                 std::uint32_t labelLen, const std::uint8_t* id, std::uint32_t idLen)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    if (const std::uint32_t verified = VerifyLoginPin(device))
        return verified;
    ContainerLookup lookup;
    std::uint32_t status = FindOrCreateContainer(device, label, labelLen, id, idLen, lookup);
    if (status != 0)
        return status;
    WNR_CONTAINER_INFO& container = lookup.container;
    const std::uint32_t pair = CI_KeyPairOfId(id, idLen);
    // An existing pair is not generated over. The value returned is neither a CKR_* code nor a
    // status of the token, just a failure.
    if (container.flags & (pair == 1 ? 0x01 : 0x02)) {
        CI_LogText(pair == 1 ? "------>the exchange key is exist..." : "------>the Sign key is exist...");
        return 0xFFFFFFFFu;
    }
    // The size in units of 1024 bits: 1024 gives 1, 2048 gives 2. CI_I_KeyPairContainer multiplies
    // it back, so sizes that are no multiple of 1024 cannot be expressed.
    const auto sizeCode = static_cast<std::uint8_t>(modulusBits / 1024);
    (pair == 1 ? container.keySize1 : container.keySize2) = sizeCode;
    // The call has no argument for the size; it finds it in the container record set just above.
    status = wnrTokenGenRsaKeyPair(device, &container, pair);
    if (status != 0)
        return LogStatus("------>wnrTokenGenRsaKeyPair error..", status);
    return 0;
}

std::uint32_t CI_I_GetPubKey(WNR_DEVICE_INFO* device, const std::uint8_t* label, std::uint32_t labelLen,
                             const std::uint8_t* id, std::uint32_t idLen, WNR_RSA_PUBLIC_KEY& publicKey)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    ContainerLookup lookup;
    std::uint32_t status =
        ExistingContainer(device, label, labelLen, "------>wnrTokenGetContainerByName error ", lookup);
    if (status != 0)
        return status;
    // The label finds the container and the ID serves only for its suffix, which picks the pair.
    const std::uint32_t pair = CI_KeyPairOfId(id, idLen);
    CI_LogText(pair == 2 ? "------>get sign pubkey " : "------>get exchange pubkey ");
    status = wnrTokenReadRsaPubKey(device, &lookup.container, &publicKey, pair);
    if (status != 0)
        return LogStatus("------>wnrTokenReadRsaPubKey error..", status);
    return 0;
}

std::uint32_t CI_I_GetItemPubKey(WNR_DEVICE_INFO* device, const CI_TOKEN_ITEM& item, WNR_RSA_PUBLIC_KEY& publicKey)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    // Works from the record kept at listing time, without a search by name. The copy is there
    // because the item is const and the library takes a pointer it may write through.
    WNR_CONTAINER_INFO container = item.container;
    const std::uint32_t status =
        wnrTokenReadRsaPubKey(device, &container, &publicKey, CI_KeyPairOfId(item.id, item.idLen));
    if (status != 0)
        return LogStatus("------>wnrTokenReadRsaPubKey error..", status);
    return 0;
}

std::uint32_t CI_I_ReadCert(WNR_DEVICE_INFO* device, const CI_TOKEN_ITEM& item, std::uint8_t* der,
                                std::uint32_t& derLen)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    // As in CI_I_GetItemPubKey, the listed record serves in place of a search, and the item's
    // suffix picks the certificate.
    WNR_CONTAINER_INFO container = item.container;
    const std::uint32_t status = wnrTokenReadCert(device, &container, der, &derLen, CI_KeyPairOfId(item.id, item.idLen));
    if (status != 0)
        return LogStatus("------>wnrTokenReadCert error..", status);
    return 0;
}

std::uint32_t CI_I_WriteCert(WNR_DEVICE_INFO* device, const std::uint8_t* label, std::uint32_t labelLen,
                             const std::uint8_t* id, std::uint32_t idLen, const std::uint8_t* der, std::uint32_t derLen)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    // A certificate does not create a container: the key pair has to be there first, or at least
    // the container it was made in.
    ContainerLookup lookup;
    std::uint32_t status =
        ExistingContainer(device, label, labelLen, "------>wnrTokenGetContainerByName error ", lookup);
    if (status != 0)
        return status;
    status = wnrTokenWriteCert(device, &lookup.container, der, derLen, CI_KeyPairOfId(id, idLen));
    if (status != 0)
        return LogStatus("------>wnrTokenListContainers error ", status);
    return 0;
}

std::uint32_t CI_I_DeleteCert(WNR_DEVICE_INFO* device, const std::uint8_t* label, std::uint32_t labelLen,
                              const std::uint8_t* id, std::uint32_t idLen)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    return DeletePart(device, label, labelLen, id, idLen, true);
}

std::uint32_t CI_I_DeleteKeyPair(WNR_DEVICE_INFO* device, const std::uint8_t* label, std::uint32_t labelLen,
                                 const std::uint8_t* id, std::uint32_t idLen)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    return DeletePart(device, label, labelLen, id, idLen, false);
}

std::uint32_t CI_I_ModifyLabel(WNR_DEVICE_INFO* device, const std::uint8_t* oldLabel, std::uint32_t oldLabelLen,
                               const std::uint8_t* newLabel, std::uint32_t newLabelLen)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    ContainerLookup lookup = FindContainer(device, oldLabel, oldLabelLen);
    if (lookup.refused)
        return lookup.status;
    if (!lookup.Found())
        return 0;  // no container: nothing to rename
    // The search for the new label has two uses: it applies the same length rules as for any
    // label, and it shows whether the name is taken.
    const ContainerLookup other = FindContainer(device, newLabel, newLabelLen);
    if (other.refused)
        return other.status;
    // A new label equal to the old one finds the container itself and is therefore refused too.
    if (other.Found()) {
        CI_LogText("------>the container is exist...");
        return 4;
    }
    // Passes the copy FindContainer made, since the caller's new label need not end in a NUL.
    const std::uint32_t status = wnrTokenModifyContainerName(device, &lookup.container, other.name);
    if (status != 0)
        return LogStatus("------>wnrTokenModifyContainerID error ", status);
    return 0;
}

std::uint32_t CI_I_ModifyID(WNR_DEVICE_INFO* device, const std::uint8_t* label, std::uint32_t labelLen,
                            const std::uint8_t* id, std::uint32_t idLen)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    ContainerLookup lookup = FindContainer(device, label, labelLen);
    if (lookup.refused)
        return lookup.status;
    if (!lookup.Found())
        return 0;
    std::uint8_t area[126];
    StoreId(area, id, idLen);
    // Sends the length byte and the ID, without the zeros behind them. The ID "AB#3" is stored as
    // 02 41 42, so 3 bytes go out.
    const std::uint32_t status = wnrTokenModifyContainerID(device, &lookup.container, area, area[0] + 1u);
    if (status != 0)
        return LogStatus("------>wnrTokenModifyContainerID error ", status);
    return 0;
}

std::uint32_t CI_I_ContainerFlags(WNR_DEVICE_INFO* device, const std::uint8_t* label, std::uint32_t labelLen,
                                  std::uint8_t& flags)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    // A caller that looks at the flags after a failure sees a container with nothing in it.
    flags = 0;
    ContainerLookup lookup;
    const std::uint32_t status =
        ExistingContainer(device, label, labelLen, "------>wnrTokenGetContainerByName error ", lookup);
    if (status == 0)
        flags = lookup.container.flags;
    return status;
}

bool CI_SamePublicKey(const WNR_RSA_PUBLIC_KEY& a, const WNR_RSA_PUBLIC_KEY& b)
{
    // The arrays are compared whole, including the bytes a shorter key leaves unused. Both records
    // must therefore have been cleared before they were filled.
    return a.bits == b.bits && std::memcmp(a.modulus, b.modulus, sizeof a.modulus) == 0 &&
           std::memcmp(a.exponent, b.exponent, sizeof a.exponent) == 0;
}

std::uint32_t CI_I_KeyPairContainer(WNR_DEVICE_INFO* device, const CI_RSA_KEY_REF& key, bool readKey,
                                    WNR_CONTAINER_INFO& record)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    // Finds the container of a key known from earlier and makes sure the pair is still the same
    // one. The tests go from the search over the flag and size to reading the public key, which
    // costs another command.
    const ContainerLookup lookup = FindContainer(device, key.container, key.containerLen);
    if (lookup.refused)
        return lookup.status;
    const bool second = key.pair == 2;
    // The container may be gone, or may be there without this pair. Both mean that the handle no
    // longer leads to a key.
    if (lookup.status == WNR_NTE_NOT_FOUND || (lookup.status == 0 && (lookup.container.flags & (second ? 2 : 1)) == 0)) {
        CI_LogText("------>the key pair is no longer on the key ");
        return CKR_KEY_HANDLE_INVALID;
    }
    if (lookup.status != 0)
        return LogStatus("------>wnrTokenGetContainerByName error ", lookup.status);
    // The container record says the pair's size: another size is another pair, found
    // without a command of its own.
    const std::uint8_t sizeCode = second ? lookup.container.keySize2 : lookup.container.keySize1;
    // A size code of 0 says nothing, so the test is passed over. Otherwise code 2 must meet a key
    // of 2048 bits.
    if (sizeCode != 0 && sizeCode * 1024u != key.publicKey.bits) {
        CI_LogText("------>the container holds a key pair of another size ");
        return CKR_KEY_HANDLE_INVALID;
    }
    record = lookup.container;
    // Without readKey the size is the last thing compared, so another pair of the same size shows
    // up only when the caller asks for the key to be read.
    if (!readKey)
        return 0;
    WNR_RSA_PUBLIC_KEY held;
    // Cleared because CI_SamePublicKey also compares the bytes the library may leave untouched.
    std::memset(&held, 0, sizeof held);
    const std::uint32_t status = wnrTokenReadRsaPubKey(device, &record, &held, key.pair);
    if (status != 0)
        return LogStatus("------>wnrTokenReadRsaPubKey error..", status);
    if (!CI_SamePublicKey(held, key.publicKey)) {
        CI_LogText("------>the container holds another key pair ");
        return CKR_KEY_HANDLE_INVALID;
    }
    return 0;
}

std::uint32_t CI_RSA_PriKeyDec(WNR_DEVICE_INFO* device, const CI_RSA_KEY_REF& key, const std::uint8_t* input,
                               std::uint32_t inputLen, std::uint8_t* output, std::uint32_t& outputLen)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    // Called whether or not a PIN is cached, unlike VerifyLoginPin, which passes without a login.
    // Its failure ends the operation before the container is looked up.
    std::uint32_t status = CI_VerifyCachedPin(device);
    if (status != 0)
        return status;
    WNR_CONTAINER_INFO record;
    // The public key is compared before the private one is used, so data is not deciphered with a
    // pair that has taken the place of the expected one.
    if ((status = CI_I_KeyPairContainer(device, key, true, record)) != 0)
        return status;
    status = wnrTokenRsaPriDecrypt(device, &record, input, inputLen, output, &outputLen, key.pair);
    if (status != 0)
        return LogStatus("------>wnrTokenRsaPriEncrypt", status);
    return 0;
}

// ---- Secret keys ------------------------------------------------------------------------------------------

std::uint8_t CI_SymAlgorithmOf(std::uint8_t keyType, std::uint32_t keyLen)
{
    // The DES types fix the length by themselves. Other types are taken as AES and told apart by
    // length: 16 bytes give 20, 24 give 21, 32 give 22. The result 0 means no algorithm fits.
    switch (keyType) {
    case CKK_DES: return 3;
    case CKK_DES2: return 4;
    case CKK_DES3: return 5;
    default: break;
    }
    switch (keyLen) {
    case 16: return 20;
    case 24: return 21;
    case 32: return 22;
    default: return 0;
    }
}

void CI_KeyTypeOfSymAlgorithm(std::uint8_t algorithm, std::int32_t& keyType, std::uint32_t& keyLen)
{
    // The reverse of CI_SymAlgorithmOf. Two 16-byte keys, number 4 and number 20, differ only in
    // the type. An unknown number is passed through as the type, with length 0 to mark it.
    switch (algorithm) {
    case 3: keyType = CKK_DES; keyLen = 8; break;
    case 4: keyType = CKK_DES2; keyLen = 16; break;
    case 5: keyType = CKK_DES3; keyLen = 24; break;
    case 20: keyType = CKK_AES; keyLen = 16; break;
    case 21: keyType = CKK_AES; keyLen = 24; break;
    case 22: keyType = CKK_AES; keyLen = 32; break;
    default: keyType = algorithm; keyLen = 0; break;
    }
}

namespace {

// The token's record of a secret key: label in the name area, the ID behind a length byte
// in the value area.
void FillSymKeyRecord(const CI_SYMKEY_DESC& key, std::uint8_t algorithm, WNR_SYMKEY_INFO& record)
{
    std::memset(&record, 0, sizeof record);
    record.slot = key.slot;
    record.algorithm = algorithm;
    record.flag = key.extractable ? 1 : 0;
    // Label and ID are cut at 127 bytes, the same limit AddSecretKeyItem uses when it reads them
    // back.
    if (key.label != nullptr)
        std::memcpy(record.name, key.label, std::min<std::uint32_t>(key.labelLen, 127));
    const std::uint32_t idLen = key.id != nullptr ? std::min<std::uint32_t>(key.idLen, 127) : 0;
    record.value[0] = static_cast<std::uint8_t>(idLen);
    if (idLen != 0)
        std::memcpy(record.value + 1, key.id, idLen);
}

}  // namespace

std::uint32_t CI_I_GenSymKey(WNR_DEVICE_INFO* device, CI_SYMKEY_DESC& key)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    if (const std::uint32_t verified = VerifyLoginPin(device))
        return verified;
    WNR_SYMKEY_INFO record;
    FillSymKeyRecord(key, CI_SymAlgorithmOf(key.keyType, key.keyLen), record);
    const std::uint32_t status = wnrTokenGenSymKey(device, &record);
    if (status != 0)
        return LogStatus("------>wnrTokenGenSymKey error.rv ", status);
    // The record comes back with the slot in it. The later calls address the key by that number,
    // so it has to reach the caller.
    key.slot = record.slot;
    return 0;
}

std::uint32_t CI_I_WriteSymkey(WNR_DEVICE_INFO* device, CI_SYMKEY_DESC& key, const std::uint8_t* value,
                               std::uint32_t valueLen)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    if (const std::uint32_t verified = VerifyLoginPin(device))
        return verified;
    // The longest key the algorithm table knows, an AES key, has 32 bytes. The limit also keeps
    // the length within the single byte passed on below.
    if (valueLen > 32)
        return CKR_KEY_SIZE_RANGE;
    WNR_SYMKEY_INFO record;
    // The algorithm follows the length of the value actually given, not the keyLen of the
    // description, which is corrected after the write.
    FillSymKeyRecord(key, CI_SymAlgorithmOf(key.keyType, valueLen), record);
    const std::uint32_t status = wnrTokenWriteSymKey(device, &record, value, static_cast<std::uint8_t>(valueLen));
    if (status != 0)
        return LogStatus("------>wnrTokenWriteSymKey error.rv is ", status);
    key.slot = record.slot;
    key.keyLen = valueLen;
    return 0;
}

std::uint32_t CI_I_ReadSymkey(WNR_DEVICE_INFO* device, const CI_SYMKEY_DESC& key, std::uint8_t* value,
                              std::uint32_t& valueLen)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    if (const std::uint32_t verified = VerifyLoginPin(device))
        return verified;
    WNR_SYMKEY_INFO record;
    std::memset(&record, 0, sizeof record);
    record.slot = key.slot;
    // The key answers the value by its algorithm's length: without it nothing is read.
    record.algorithm = CI_SymAlgorithmOf(key.keyType, key.keyLen);
    // The library is told there is room for 64 bytes, so value must have that much whatever the
    // key's length. The real length comes back in the same variable.
    std::uint8_t length = 64;
    const std::uint32_t status = wnrTokenReadSymKey(device, &record, value, &length);
    if (status != 0)
        return LogStatus("wnrTokenReadSymKey rv is ", status);
    valueLen = length;
    return 0;
}

std::uint32_t CI_I_ModifySymKeyPro(WNR_DEVICE_INFO* device, std::uint8_t slot, const std::uint8_t* value,
                                   std::uint32_t valueLen, CK_ATTRIBUTE_TYPE type)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    WNR_SYMKEY_INFO record;
    std::memset(&record, 0, sizeof record);
    record.slot = slot;
    const std::uint32_t n = std::min<std::uint32_t>(valueLen, 127);
    std::uint8_t data[128] = {};
    std::uint32_t dataLen = 0;
    // Area 1 is the label, area 2 the ID. Every attribute type other than CKA_LABEL is stored as
    // the ID.
    std::uint8_t area = 1;
    if (type == CKA_LABEL) {
        if (n != 0)
            std::memcpy(data, value, n);
        dataLen = n;
    } else {
        area = 2;
        // The ID goes out behind its length byte: 3 bytes of ID make 4 bytes of data. The limit of
        // 127 leaves room for that byte in the 128.
        data[0] = static_cast<std::uint8_t>(n);
        if (n != 0)
            std::memcpy(data + 1, value, n);
        dataLen = n + 1;
    }
    const std::uint32_t status =
        wnrTokenModifySymKey(device, &record, data, static_cast<std::uint8_t>(dataLen), area);
    if (status != 0)
        return LogStatus("------>wnrTokenDeleteSymKey error ", status);
    return 0;
}

std::uint32_t CI_I_Delete_SymKey(WNR_DEVICE_INFO* device, std::uint8_t slot)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    WNR_SYMKEY_INFO record;
    std::memset(&record, 0, sizeof record);
    // The slot alone identifies the key to delete; the other fields stay 0.
    record.slot = slot;
    const std::uint32_t status = wnrTokenDeleteSymKey(device, &record);
    if (status != 0)
        return LogStatus("------>wnrTokenDeleteSymKey error ", status);
    return 0;
}

void CI_SymKeyRecordOf(const CI_TOKEN_ITEM& item, CI_SYMKEY_RECORD& record)
{
    // Cleared first, so the bytes behind a short label or ID have a fixed value. The lengths are
    // capped to the record's own fields, which may be smaller than the item's.
    std::memset(&record, 0, sizeof record);
    record.slot = item.symKeySlot;
    record.extractable = item.symKeyFlag != 0 ? 1 : 0;
    record.keyType = item.keyType;
    record.keyLen = item.keyLen;
    record.labelLen = std::min<std::uint32_t>(item.labelLen, sizeof record.label);
    std::memcpy(record.label, item.label, record.labelLen);
    record.idLen = std::min<std::uint32_t>(item.idLen, sizeof record.id);
    std::memcpy(record.id, item.id, record.idLen);
}

bool CI_SameSymKey(const CI_SYMKEY_RECORD& a, const CI_SYMKEY_RECORD& b)
{
    // The lengths are compared before the bytes, so each memcmp stays within what both records
    // hold. Whether the key is extractable does not count.
    return a.slot == b.slot && a.keyType == b.keyType && a.keyLen == b.keyLen && a.labelLen == b.labelLen &&
           a.idLen == b.idLen && std::memcmp(a.label, b.label, a.labelLen) == 0 &&
           std::memcmp(a.id, b.id, a.idLen) == 0;
}

std::uint32_t CI_I_ReadSymKeyRecord(WNR_DEVICE_INFO* device, std::uint8_t slot, CI_SYMKEY_RECORD& record,
                                    bool& present)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    // An empty slot is no error: the call returns 0 and present stays false.
    present = false;
    std::memset(&record, 0, sizeof record);
    WNR_SYMKEY_INFO keys[8];
    std::memset(keys, 0, sizeof keys);
    std::uint32_t keyCount = 8;
    const std::uint32_t status = wnrTokenListSymKey(device, keys, &keyCount);
    // The status is part of the loop's condition and not an early return, so the wipe below is
    // reached after a failed listing too.
    for (std::uint32_t i = 0; status == 0 && i < keyCount && i < 8 && !present; ++i) {
        if (keys[i].slot != slot)
            continue;
        CI_TOKEN_ITEM item;
        std::uint32_t one = 0;
        // With the count at 0 the function writes the one item given. Using the same conversion as
        // the listing makes the record comparable through CI_SameSymKey.
        AddSecretKeyItem(keys[i], &item, one);
        CI_SymKeyRecordOf(item, record);
        present = true;
    }
    platform::SecureWipe(keys, sizeof keys);
    if (status != 0)
        return LogStatus("------>wnrTokenListSymKey error ", status);
    return 0;
}

std::uint32_t CI_I_SymInit(WNR_DEVICE_INFO* device, std::uint8_t slot, CK_MECHANISM_TYPE mechanism,
                           CK_FLAGS operation, const std::uint8_t* iv, std::uint32_t ivLen)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    WNR_SYMKEY_INFO record;
    std::memset(&record, 0, sizeof record);
    record.slot = slot;
    const bool aes = mechanism == CKM_AES_ECB || mechanism == CKM_AES_CBC || mechanism == CKM_AES_CBC_PAD;
    // Names the cipher family only: 20 for every AES key and 3 for DES and triple DES alike,
    // whatever the key's length.
    record.algorithm = aes ? 20 : 3;
    // MSE direction as ISO 7816-8 has it: 0x41 deciphers, 0x81 enciphers.
    const std::uint8_t direction = operation == CKF_DECRYPT ? 0x41 : 0x81;
    // Mode 1 for ECB and 2 for everything else, which takes in the padded mechanisms.
    const bool ecb = mechanism == CKM_DES_ECB || mechanism == CKM_DES3_ECB || mechanism == CKM_AES_ECB;
    const std::uint32_t status = wnrTokenSymInit(device, &record, direction, ecb ? 1 : 2, iv,
                                                 static_cast<std::uint8_t>(std::min<std::uint32_t>(ivLen, 255)));
    if (status != 0)
        return LogStatus("------>wnrTokenSymInit error.rv is ", status);
    return 0;
}

std::uint32_t CI_I_SymUpdate(WNR_DEVICE_INFO* device, const std::uint8_t* input, std::uint32_t inputLen,
                             std::uint8_t* output, std::uint32_t& outputLen)
{
    // The key's cipher goes on from its set-up in this sequence: a selection would end it.
    if (const std::uint32_t entered = CI_EnterDevice(nullptr))
        return entered;
    std::uint32_t done = 0;
    std::uint32_t written = 0;
    while (done < inputLen) {
        // 128 is a multiple of both block sizes, 8 and 16, so input of whole blocks is cut between
        // blocks: 304 bytes go as 128, 128 and 48. That the input is whole blocks is up to the
        // caller, as CI_I_SymRun checks.
        const std::uint32_t piece = std::min<std::uint32_t>(128, inputLen - done);
        std::uint32_t got = 128;
        std::uint8_t out[128];
        std::uint32_t status = wnrTokenSymUpdate(device, input + done, piece, out, &got);
        // Fewer bytes than blocks given would shift every later block: a malformed answer.
        if (status == 0 && got != piece)
            status = WNR_SCARD_E_UNEXPECTED;
        if (status != 0) {
            platform::SecureWipe(out, sizeof out);
            // The pieces already delivered are taken back, so a failure leaves no half of a result
            // with the caller.
            platform::SecureWipe(output, written);
            outputLen = 0;
            return LogStatus("------>wnrTokenSymUpdate error.rv is ", status);
        }
        // The answer is copied only after its piece of the input has been sent, so input and
        // output may be the same buffer.
        std::memcpy(output + written, out, got);
        platform::SecureWipe(out, sizeof out);
        written += got;
        done += piece;
    }
    outputLen = written;
    return 0;
}

std::uint32_t CI_I_SymRun(WNR_DEVICE_INFO* device, CI_TOKEN_CIPHER& cipher, const std::uint8_t* input,
                          std::uint32_t length, std::uint8_t* output)
{
    if (const std::uint32_t entered = CI_EnterDevice(device))
        return entered;
    // Done for every run, since the runs of one operation may lie in separate sequences with other
    // programs' commands between them.
    std::uint32_t status = VerifyLoginPin(device);
    if (status != 0)
        return status;
    const bool cbc = CI_SYM_IsCbc(cipher.mechanism);
    const std::uint32_t blockSize = CI_SYM_BlockSize(cipher.mechanism);
    // The order matters: a block size of 0, from a mechanism that is no block cipher, must be
    // caught before the modulo divides by it. The size is also held to the room in the chain.
    if (blockSize == 0 || blockSize > sizeof cipher.chain || length % blockSize != 0)
        return LogStatus("------>cipher run of no whole blocks ", WNR_ERROR_BAD_ARGUMENTS);
    // Each run sets the token's cipher up anew, with the chain of the previous run as its iv.
    // Several runs so give the same bytes as a single long one.
    if ((status = CI_I_SymInit(device, cipher.slot, cipher.mechanism, cipher.operation, cbc ? cipher.chain : nullptr,
                               cbc ? blockSize : 0)) != 0)
        return status;
    // Without input the chain stays as it is. The address computed below would otherwise lie
    // before the start of the buffer.
    if (length == 0)
        return 0;
    // Deciphering chains on the last ciphertext block given, which the output may overwrite.
    std::uint8_t next[sizeof cipher.chain];
    // For a run of 48 bytes with AES these are bytes 32 to 47 of the input.
    std::memcpy(next, input + length - blockSize, blockSize);
    std::uint32_t written = length;
    if ((status = CI_I_SymUpdate(device, input, length, output, written)) == 0) {
        // When enciphering, the last ciphertext block is in the output and replaces the one taken
        // from the input.
        if (cipher.operation == CKF_ENCRYPT)
            std::memcpy(next, output + length - blockSize, blockSize);
        // The chain moves on only after a successful run; a failed one leaves it where it was.
        if (cbc)
            std::memcpy(cipher.chain, next, blockSize);
    }
    platform::SecureWipe(next, sizeof next);
    return status;
}
