// Loading a key into the model and the wrappers of its token calls.
#include "client/device.h"

#include "client/data_object_text.h"
#include "client/device_lock.h"
#include "client/language.h"
#include "client/msg_table.h"
#include "client/text_convert.h"
#include "platform/pin_notice.h"

#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

namespace {

// Loads a key's contents into containers, symmetric keys and data objects, and wraps the token
// calls that change it. The usual path is to hold a DeviceLock, connect, select the PKI directory,
// make the call, store its status as the last token error and disconnect. LoadDeviceInfo does the
// locking and connecting for the Load helpers, which do neither themselves. The record arrays
// filled there are the ones FindContainerByPublicKey searches later, and both that search and
// NewContainer leave their result in m_currentContainer.
constexpr std::uint32_t kTextRead = 1024;

// The modulus of a 1024-bit pair sits at the end of its 256-byte field.
constexpr std::size_t kModulusLength = 128;

}  // namespace

// Runs one deletion under the lock, with the directory selected first. The status of remove alone
// decides the answer, and the last token error is written only when it fails.
bool DeleteOnKey(WNR_DEVICE_INFO* record, const std::function<WNR_STATUS()>& remove)
{
    DeviceLock lock;
    if (!lock.Acquired())
        return false;
    wnrTokenReconnect(record, 1);
    wnrTokenSelectPkiWorkDF(record, 0);
    const WNR_STATUS status = remove();
    if (status != WNR_OK)
        SetLastTokenError(status);
    return status == WNR_OK;
}

// Reads the serial number from the key, so it must run while the key is still connected. Its
// callers ignore the answer: a changed PIN stands whether or not the notice could be left.
bool LeaveUserPinNotice(WNR_DEVICE_INFO* record)
{
    char serial[platform::kPinNoticeSerialMax] = {};
    std::uint32_t length = sizeof serial;
    std::uint64_t stamp = platform::kNoPinNotice;
    // The length comes back from the library, so it is checked against the buffer before the
    // serial is passed on.
    return wnrTokenGetSn(record, serial, &length) == WNR_OK && length <= sizeof serial &&
           platform::LeavePinNotice(serial, length, stamp);
}

// ---- Key pairs, containers, symmetric keys, data objects -------------------------------

CKeyPair::CKeyPair(CContainer* container, std::uint32_t pairNumber) : m_pairNumber(pairNumber), m_container(container)
{
}

void CKeyPair::Load()
{
    // Pair 1 is bit 0x01 and pair 2 is bit 0x02, so flags of 0x03 mean both are there. With the
    // bit clear the fields keep their initial values.
    const std::uint8_t bit = m_pairNumber == 1 ? 0x01 : 0x02;
    if (m_container->Record().flags & bit) {
        // The key-size code is not consulted: every pair this client shows is 1024 bits.
        m_bitLength = 1024;
        m_absent = false;
    }
}

bool CKeyPair::Delete()
{
    WNR_DEVICE_INFO* record = m_container->GetDevice()->Record();
    // The callback captures locals by reference, which holds because DeleteOnKey runs it before
    // returning.
    return DeleteOnKey(record, [&] { return wnrTokenDeleteContainerKeyPair(record, &m_container->Record(), m_pairNumber); });
}

// The certificates and key pairs are given a pointer to this container, so it must not move in
// memory; the device holds each one through a unique_ptr for its whole life.
CContainer::CContainer(CWenraDevice* device, const WNR_CONTAINER_INFO& record)
    : m_record(record),
      m_device(device),
      m_certificate1(this, 1),
      m_certificate2(this, 2),
      m_keyPair1(this, 1),
      m_keyPair2(this, 2),
      m_name(AnsiToWide(record.name, sizeof(record.name)))
{
}

void CContainer::Load()
{
    m_certificate1.LoadFromDevice();
    m_keyPair1.Load();
    m_certificate2.LoadFromDevice();
    m_keyPair2.Load();
}

// The index counts from 0 while pair numbers count from 1: index 0 is the certificate of pair 1.
// Callers must expect null beyond index 1.
CCertificate* CContainer::GetCertificate(std::size_t index)
{
    if (index == 0)
        return &m_certificate1;
    if (index == 1)
        return &m_certificate2;
    return nullptr;
}

bool CContainer::Delete()
{
    DeviceLock lock;
    if (!lock.Acquired())
        return false;
    SetLastTokenError(0);
    if (!m_device->Connect())
        return false;
    WNR_STATUS status = wnrTokenSelectPkiWorkDF(m_device->Record(), 0);
    if (status == WNR_OK)
        status = wnrTokenDeleteContainer(m_device->Record(), &m_record);
    // The status is stored before Disconnect, which leaves the last token error alone, so the
    // caller still finds the reason.
    if (status != WNR_OK)
        SetLastTokenError(status);
    m_device->Disconnect();
    return status == WNR_OK;
}

CSymmetricKey::CSymmetricKey(CWenraDevice* device, const WNR_SYMKEY_INFO& record)
    : m_name(AnsiToWide(record.name, sizeof(record.name))), m_device(device), m_record(record)
{
}

bool CSymmetricKey::Delete()
{
    return DeleteOnKey(m_device->Record(), [&] { return wnrTokenDeleteSymKey(m_device->Record(), &m_record); });
}

CDataObject::CDataObject(CWenraDevice* device, const WNR_DATA_OBJECT& record, const std::uint8_t* value,
                         std::uint32_t length)
    : m_private(record.isPrivate), m_device(device), m_record(record)
{
    m_valueLength = length;
    // The caller reuses its read buffer for the next object, so the bytes are copied. At most
    // kKeptValue of them are kept while m_valueLength holds the full length, so the length must
    // not be used alone to bound a read of m_value.
    std::memcpy(m_value, value, std::min<std::size_t>(length, kKeptValue));
    if (!m_private)
        m_label = AnsiToWide(record.label, sizeof(record.label));
    // The walk gets the whole value, not the shortened copy, so elements beyond kKeptValue still
    // reach the texts.
    const DataObjectTexts texts = WalkDataObjectValue(value, length);
    m_objectIdText = texts.objectId;
    m_valueText = texts.value;
}

bool CDataObject::Delete()
{
    return DeleteOnKey(m_device->Record(),
                       [&] { return wnrTokenDeleteDataObject(m_device->Record(), &m_record.startBlock); });
}

// ---- The device ----------------------------------------------------------------------

CWenraDevice::CWenraDevice(const WNR_DEVICE_INFO& record) : m_record(record)
{
}

void CWenraDevice::Release()
{
    // The last holder's call destroys the object, so a caller must not use its pointer after
    // Release.
    if (m_refCount <= 1) {
        delete this;
        return;
    }
    --m_refCount;
}

bool CWenraDevice::Connect()
{
    // The status is stored on success as well, which clears an older error; an error meant for the
    // caller has to be set after this call.
    const WNR_STATUS status = wnrTokenConnect(&m_record, 1);
    SetLastTokenError(status);
    return status == WNR_OK;
}

bool CWenraDevice::Disconnect()
{
    return wnrTokenDisconnect(&m_record) == WNR_OK;
}

bool CWenraDevice::LoadDeviceInfo()
{
    DeviceLock lock;
    if (!lock.Acquired())
        return false;
    if (!Connect())
        return false;
    // The answers of these two are not checked: a key that fails to give its serial number or
    // version still loads, with that text empty.
    LoadSerialNumber();
    LoadCosVersion();
    // The chain stops at the first part that fails, and the parts after it are not read.
    if (!LoadLabel() || !LoadContainers() || !LoadSymmetricKeys() || !LoadDataObjects())
        return false;
    return Disconnect();
}

bool CWenraDevice::LoadText(TextCall call, std::wstring& text, bool selectPkiDf)
{
    SetLastTokenError(0);
    WNR_STATUS status = selectPkiDf ? wnrTokenSelectPkiWorkDF(&m_record, 0) : WNR_OK;
    // One byte more than the library is told about, and zeroed, so the text stays terminated even
    // when all 1024 are filled.
    char buffer[kTextRead + 1] = {};
    std::uint32_t length = kTextRead;
    if (status == WNR_OK)
        status = call(&m_record, buffer, &length);
    if (status != WNR_OK) {
        // The old text is dropped so that a failed reload does not show a stale value.
        text.clear();
        SetLastTokenError(status);
        return false;
    }
    text = AnsiToWide(buffer, std::min(length, kTextRead));
    return true;
}

bool CWenraDevice::LoadSerialNumber()
{
    return LoadText(wnrTokenGetSn, m_serialNumber, false);
}

bool CWenraDevice::LoadCosVersion()
{
    return LoadText(wnrTokenGetCosVersion, m_cosVersion, false);
}

bool CWenraDevice::LoadLabel()
{
    return LoadText(wnrTokenGetDeviceLabel, m_label, true);
}

bool CWenraDevice::ListRecords(std::uint32_t& count, std::uint32_t room, const std::function<WNR_STATUS()>& list)
{
    // The caller's count is the same variable whose address the list callback passes to the
    // library: it carries the room in and the number found out. It therefore has to be set before
    // list runs.
    count = room;
    SetLastTokenError(0);
    WNR_STATUS status = wnrTokenSelectPkiWorkDF(&m_record, 0);
    if (status == WNR_OK)
        status = list();
    if (status != WNR_OK) {
        // A zero count keeps later loops off records that were not read.
        count = 0;
        SetLastTokenError(status);
        return false;
    }
    // The library may report more than fits: with room for 10 and 12 reported, 10 are used.
    count = std::min(count, room);
    return true;
}

bool CWenraDevice::LoadContainers()
{
    // Destroys the earlier CContainer objects, so pointers handed out by GetContainers end here.
    m_containers.clear();
    const bool listed = ListRecords(m_containerCount, kMaxContainers, [this] {
        // Containers need this file selected before they are listed, unlike symmetric keys and
        // data objects.
        const WNR_STATUS status = wnrTokenSelectContainerInfoEF(&m_record);
        return status != WNR_OK ? status : wnrTokenListContainers(&m_record, m_containerRecords, &m_containerCount);
    });
    if (!listed)
        return false;
    for (std::uint32_t i = 0; i < m_containerCount; ++i) {
        m_containers.push_back(std::make_unique<CContainer>(this, m_containerRecords[i]));
        m_containers.back()->Load();
    }
    return true;
}

bool CWenraDevice::LoadSymmetricKeys()
{
    m_symKeys.clear();
    if (!ListRecords(m_symKeyCount, kMaxSymKeys,
                     [this] { return wnrTokenListSymKey(&m_record, m_symKeyRecords, &m_symKeyCount); }))
        return false;
    for (std::uint32_t i = 0; i < m_symKeyCount; ++i)
        m_symKeys.push_back(std::make_unique<CSymmetricKey>(this, m_symKeyRecords[i]));
    return true;
}

bool CWenraDevice::LoadDataObjects()
{
    m_dataObjects.clear();
    if (!ListRecords(m_dataObjectCount, kMaxDataObjects,
                     [this] { return wnrTokenListDataObject(&m_record, m_dataObjectRecords, &m_dataObjectCount); }))
        return false;
    std::vector<std::uint8_t> value(kDataObjectRead);
    for (std::uint32_t i = 0; i < m_dataObjectCount; ++i) {
        // The call overwrites the length with what it read, so the full room is set again for each
        // object.
        std::uint32_t length = kDataObjectRead;
        if (wnrTokenReadDataObject(&m_record, &m_dataObjectRecords[i], value.data(), &length) != WNR_OK)
            continue;  // that object stays out; the others are still shown
        length = std::min(length, kDataObjectRead);
        m_dataObjects.push_back(std::make_unique<CDataObject>(this, m_dataObjectRecords[i], value.data(), length));
    }
    return true;
}

bool CWenraDevice::QueryDefaultPinState()
{
    DeviceLock lock;
    if (!lock.Acquired())
        return false;
    WNR_STATUS status = wnrTokenConnect(&m_record, 0);
    if (status != WNR_OK) {
        SetLastTokenError(status);
        return false;
    }
    std::uint32_t pinState = 1;
    status = wnrTokenSelectPkiWorkDF(&m_record, 0);
    if (status == WNR_OK)
        status = wnrTokenGetDeviceInfo(&m_record, &pinState, nullptr, nullptr, nullptr);
    // Disconnecting before the status is tested covers success and failure with one call.
    Disconnect();
    if (status != WNR_OK) {
        SetLastTokenError(status);
        return false;
    }
    // A state of 0 means the factory PIN is still in place. The field changes only after a
    // successful query.
    m_factoryPin = pinState == 0;
    return true;
}

bool CWenraDevice::IsFactoryPin()
{
    // The query's answer is not used, so after a failure the value from the last successful query
    // is returned.
    QueryDefaultPinState();
    return m_factoryPin;
}

bool CWenraDevice::GetDeviceInfo(std::uint32_t* out1, std::uint8_t* out2, std::uint8_t* out3, std::uint32_t* out4)
{
    DeviceLock lock;
    if (!lock.Acquired())
        return false;
    wnrTokenConnect(&m_record, 1);
    const WNR_STATUS status = wnrTokenGetDeviceInfo(&m_record, out1, out2, out3, out4);
    SetLastTokenError(status);
    Disconnect();
    return status == WNR_OK;
}

bool CWenraDevice::VerifyPin(VerifyCall call, const wchar_t* pin, std::uint32_t length)
{
    DeviceLock lock;
    if (!lock.Acquired())
        return false;
    SetLastTokenError(0);
    CAnsiText ansi(pin);
    if (wnrTokenConnect(&m_record, 1) != WNR_OK)
        return false;
    wnrTokenSelectPkiWorkDF(&m_record, 0);
    // The smaller length wins, so a caller's count of 8 for a text that converts to 6 bytes sends
    // 6. The tries left go to m_triesLeft for the caller to report.
    const WNR_STATUS status = call(&m_record, ansi.bytes(), std::min(length, ansi.length()), &m_triesLeft);
    SetLastTokenError(status);
    Disconnect();
    return status == WNR_OK;
}

bool CWenraDevice::VerifyUserPin(const wchar_t* pin, std::uint32_t length)
{
    return VerifyPin(wnrTokenVerifyUserPin, pin, length);
}

bool CWenraDevice::VerifySoPin(const wchar_t* pin, std::uint32_t length)
{
    return VerifyPin(wnrTokenVerifySoPin, pin, length);
}

// Verifies the PIN and runs the write on one connection under one lock, so the verification is
// still in force when the write begins. A pinStatus other than 0 may also come from the lock, the
// connection or the selection, not just from a wrong PIN.
PinnedWriteResult CWenraDevice::WriteUnderUserPin(const wchar_t* pin, std::uint32_t length,
                                                  const std::function<WNR_STATUS()>& write)
{
    PinnedWriteResult result;
    DeviceLock lock;
    if (!lock.Acquired()) {
        result.pinStatus = ERROR_TIMEOUT;
        return result;
    }
    CAnsiText ansi(pin ? pin : L"");
    // A null pin passes the next test and goes on with length 0, while an empty typed one is
    // refused before the key is reached and costs no try.
    const std::uint32_t ansiLength = std::min(length, ansi.length());
    // An empty typed PIN would go to the key as a field of FF bytes, a wrong try.
    if (pin && ansiLength == 0) {
        result.pinStatus = WNR_NTE_BAD_LEN;
        SetLastTokenError(result.pinStatus);
        return result;
    }
    result.pinStatus = wnrTokenConnect(&m_record, 1);
    if (result.pinStatus == WNR_OK) {
        result.pinStatus = wnrTokenSelectPkiWorkDF(&m_record, 0);
        if (result.pinStatus == WNR_OK)
            result.pinStatus = wnrTokenVerifyUserPin(&m_record, ansi.bytes(), ansiLength, &result.triesLeft);
        // The write runs only after a successful verification; with an empty callback this is a
        // plain PIN check.
        if (result.pinStatus == WNR_OK && write)
            result.writeStatus = write();
        wnrTokenDisconnect(&m_record);
    }
    // A PIN failure takes precedence, since no write was tried then.
    SetLastTokenError(result.pinStatus != WNR_OK ? result.pinStatus : result.writeStatus);
    return result;
}

bool CWenraDevice::ModifyPin(ModifyCall call, PinKind kind, const wchar_t* oldPin, const wchar_t* newPin)
{
    DeviceLock lock;
    if (!lock.Acquired())
        return false;
    SetLastTokenError(0);
    CAnsiText oldAnsi(oldPin);
    CAnsiText newAnsi(newPin);
    // A key that cannot be reached gets no further command, and its status is what the
    // caller reports: a failure never reads as error code 0.
    if (!Connect())
        return false;
    WNR_STATUS status = wnrTokenSelectPkiWorkDF(&m_record, 0);
    if (status == WNR_OK)
        status = call(&m_record, oldAnsi.bytes(), oldAnsi.length(), newAnsi.bytes(), newAnsi.length(), &m_triesLeft);
    SetLastTokenError(status);
    // Only a changed user PIN leaves a notice, and it is left before Disconnect because the serial
    // number is read from the key.
    if (status == WNR_OK && kind == PinKind::kUser)
        LeaveUserPinNotice(&m_record);
    Disconnect();
    return status == WNR_OK;
}

bool CWenraDevice::ModifyUserPin(const wchar_t* oldPin, const wchar_t* newPin)
{
    return ModifyPin(wnrTokenModifyUserPin, PinKind::kUser, oldPin, newPin);
}

bool CWenraDevice::ModifySoPin(const wchar_t* oldPin, const wchar_t* newPin)
{
    return ModifyPin(wnrTokenModifySoPin, PinKind::kSo, oldPin, newPin);
}

bool CWenraDevice::UnlockUserPin(const wchar_t* soPin, std::uint32_t soLength, const wchar_t* newPin,
                                 std::uint32_t newLength)
{
    DeviceLock lock;
    if (!lock.Acquired())
        return false;
    SetLastTokenError(0);
    CAnsiText soAnsi(soPin);
    CAnsiText newAnsi(newPin);
    if (!Connect())
        return false;
    WNR_STATUS status = wnrTokenSelectPkiWorkDF(&m_record, 0);
    if (status == WNR_OK)
        status = wnrTokenUnlockUserPin(&m_record, soAnsi.bytes(), std::min(soLength, soAnsi.length()),
                                       newAnsi.bytes(), std::min(newLength, newAnsi.length()));
    SetLastTokenError(status);
    // The unlock sets a new user PIN, so it leaves the same notice as a change does.
    if (status == WNR_OK)
        LeaveUserPinNotice(&m_record);
    Disconnect();
    return status == WNR_OK;
}

void CWenraDevice::SetDeviceLanguage()
{
    DeviceLock lock;
    if (!lock.Acquired())
        return;
    SetLastTokenError(0);
    if (!Connect())
        return;
    wnrTokenSetLanguage(&m_record, LanguageToLangId(g_nLanguage));
    Disconnect();
}

bool CWenraDevice::WriteLabel(const std::wstring& label)
{
    DeviceLock lock;
    if (!lock.Acquired())
        return false;
    SetLastTokenError(0);
    if (!Connect())
        return false;
    WNR_STATUS status = wnrTokenSelectPkiWorkDF(&m_record, 0);
    // The label is sent only once the directory is selected; otherwise the selection's status is
    // what gets reported.
    if (status == WNR_OK) {
        CAnsiText ansi(label.c_str());
        status = wnrTokenModifyDeviceLabel(&m_record, ansi.c_str(), ansi.length());
    }
    SetLastTokenError(status);
    Disconnect();
    return status == WNR_OK;
}

// The pointers stay owned by the device and are valid until its containers are loaded again or it
// is destroyed.
std::vector<CContainer*> CWenraDevice::GetContainers() const
{
    std::vector<CContainer*> containers;
    for (const auto& container : m_containers)
        containers.push_back(container.get());
    return containers;
}

bool CWenraDevice::RegisterAll()
{
    // The bound of 2 matches the slots GetCertificate knows, so it returns no null here. Single
    // results are not gathered: true says only that the walk is done.
    for (CContainer* container : GetContainers())
        for (std::size_t i = 0; i < 2; ++i)
            if (!container->GetCertificate(i)->IsAbsent())
                container->GetCertificate(i)->Register();
    return true;
}

bool CWenraDevice::UnregisterAll()
{
    for (CContainer* container : GetContainers())
        for (std::size_t i = 0; i < 2; ++i)
            if (!container->GetCertificate(i)->IsAbsent())
                container->GetCertificate(i)->Unregister();
    return true;
}

// Searches the records of the last load without listing them again, so a container made since then
// is not found. A match sets m_currentContainer and m_currentKeyPair; a miss leaves both as they
// were.
bool CWenraDevice::FindContainerByPublicKey(const std::uint8_t* modulus, std::uint32_t length)
{
    DeviceLock lock;
    if (!lock.Acquired())
        return false;
    if (!Connect())
        return false;
    const WNR_STATUS status = wnrTokenSelectPkiWorkDF(&m_record, 0);
    if (status != WNR_OK) {
        SetLastTokenError(status);
        Disconnect();
        return false;
    }
    if (!modulus || length != kModulusLength) {
        SetLastTokenError(WNR_NTE_BAD_KEY);
        Disconnect();
        return false;
    }
    for (std::uint32_t i = 0; i < m_containerCount; ++i) {
        for (std::uint32_t pair = 1; pair <= 2; ++pair) {
            // Cleared for each pair so that bytes of the previous key cannot take part in the
            // comparison.
            WNR_RSA_PUBLIC_KEY key{};
            // A pair that cannot be read is passed over, as a container need not hold both.
            if (wnrTokenReadRsaPubKey(&m_record, &m_containerRecords[i], &key, pair) != WNR_OK)
                continue;
            // In the 256-byte field the 128-byte modulus fills bytes 128 to 255.
            const std::uint8_t* field = key.modulus + sizeof(key.modulus) - kModulusLength;
            if (std::memcmp(field, modulus, kModulusLength) == 0) {
                m_currentContainer = m_containerRecords[i];
                m_currentKeyPair = pair;
                Disconnect();
                return true;
            }
        }
    }
    Disconnect();
    return false;
}

// Takes no lock and opens no connection, so the caller must have done both and have put the name
// into m_currentContainer.
std::uint32_t CWenraDevice::NewContainer()
{
    const WNR_STATUS status = wnrTokenNewContainer(&m_record, &m_currentContainer);
    if (status != WNR_OK)
        SetLastTokenError(status);
    return status;
}

std::uint32_t CWenraDevice::NewContainerWithGuidName()
{
    DeviceLock lock;
    if (!lock.Acquired())
        return GetLastTokenError();
    if (!Connect())
        return GetLastTokenError();
    // Starting with the "exists" status lets the loop begin. It tries again only when the name is
    // taken, four times at most; success or a different error ends it, and a fourth clash is
    // returned as WNR_NTE_EXISTS.
    std::uint32_t status = WNR_NTE_EXISTS;
    for (int attempt = 0; attempt < 4 && status == WNR_NTE_EXISTS; ++attempt) {
        m_currentContainer = WNR_CONTAINER_INFO{};
        const std::string name = NewGuidContainerName();
        // The extra byte copies the terminating NUL, so the name plus one must fit the record's
        // field.
        std::memcpy(m_currentContainer.name, name.c_str(), name.size() + 1);
        status = NewContainer();
    }
    Disconnect();
    return status;
}
