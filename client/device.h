// The client's model of a key present: CWenraDevice with its containers (two certificates
// and two key pairs each), symmetric keys and data objects, loaded from the key at every
// refresh, and the thin wrappers through which the commands reach the token library.
// Every wrapper answers true or false and leaves a failing token status in the last token
// error (device_lock.h); every sequence of token calls runs under one DeviceLock.
#pragma once

#include "client/certificate.h"
#include "wnr_token.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CWenraDevice;
class CContainer;

// A write that needs the user PIN, run in one held sequence with the PIN's verification:
// the verify's status (0 when the key took the PIN) and its tries left, then the write's
// status (0 when written; it runs only once the key took the PIN).
struct PinnedWriteResult {
    std::uint32_t pinStatus = 0;
    std::uint8_t triesLeft = 0;
    std::uint32_t writeStatus = 0;
};

// Removes one object from a key under the device lock: reconnect, the PKI DF, then remove;
// a failing removal's status becomes the last token error.
bool DeleteOnKey(WNR_DEVICE_INFO* record, const std::function<WNR_STATUS()>& remove);

// The caller holds the device lock, the record is connected, and the key has just taken a
// change or an unblock of its user PIN: leaves the notice that keeps every program of the
// user from sending a PIN it cached for this key (platform/pin_notice.h), the key named by
// its serial as wnrTokenGetSn reads it. False when none could be left; the change stands.
bool LeaveUserPinNotice(WNR_DEVICE_INFO* record);

// A new GUID as a container name: "%08lX-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X" (36
// characters).
std::string NewGuidContainerName();

class IDevice {
public:
    virtual void SetLabel(const std::wstring& label) = 0;
    virtual const std::wstring& GetLabel() const = 0;
    virtual bool RegisterAll() = 0;
    virtual bool UnregisterAll() = 0;

protected:
    ~IDevice() = default;
};

class CKeyPair {
public:
    CKeyPair(CContainer* container, std::uint32_t pairNumber);
    // Present when the container's flags byte has bit 0 (pair 1) or bit 1 (pair 2) set.
    void Load();
    bool Delete();
    bool IsAbsent() const { return m_absent; }
    std::uint32_t GetBitLength() const { return m_bitLength; }
    std::uint32_t GetPairNumber() const { return m_pairNumber; }

private:
    std::uint32_t m_pairNumber;
    std::uint32_t m_bitLength = 0;
    bool m_absent = true;
    CContainer* m_container;
};

class CContainer {
public:
    CContainer(CWenraDevice* device, const WNR_CONTAINER_INFO& record);
    CContainer(const CContainer&) = delete;
    CContainer& operator=(const CContainer&) = delete;
    // Reads both certificates and notes both key pairs; the container is kept whatever fails.
    void Load();
    bool Delete();
    // Certificate 1 (exchange) for index 0, 2 (signature) for 1, none beyond.
    CCertificate* GetCertificate(std::size_t index);
    const CKeyPair& GetKeyPair(std::size_t index) const { return index == 0 ? m_keyPair1 : m_keyPair2; }
    const std::wstring& GetName() const { return m_name; }
    CWenraDevice* GetDevice() const { return m_device; }
    WNR_CONTAINER_INFO& Record() { return m_record; }

private:
    WNR_CONTAINER_INFO m_record;
    CWenraDevice* m_device;
    CCertificate m_certificate1;
    CCertificate m_certificate2;
    CKeyPair m_keyPair1;
    CKeyPair m_keyPair2;
    std::wstring m_name;
};

class CSymmetricKey {
public:
    CSymmetricKey(CWenraDevice* device, const WNR_SYMKEY_INFO& record);
    bool Delete();
    const std::wstring& GetName() const { return m_name; }

private:
    std::wstring m_name;
    CWenraDevice* m_device;
    WNR_SYMKEY_INFO m_record;
};

class CDataObject {
public:
    static constexpr std::size_t kKeptValue = 1024;
    CDataObject(CWenraDevice* device, const WNR_DATA_OBJECT& record, const std::uint8_t* value, std::uint32_t length);
    bool Delete();
    const std::wstring& GetLabel() const { return m_label; }
    const std::wstring& GetObjectIdText() const { return m_objectIdText; }
    const std::wstring& GetValueText() const { return m_valueText; }
    std::uint32_t GetValueLength() const { return m_valueLength; }
    const std::uint8_t* GetValue() const { return m_value; }
    bool IsPrivate() const { return m_private != 0; }

private:
    std::wstring m_label;
    std::wstring m_objectIdText;
    std::wstring m_valueText;
    std::uint8_t m_value[kKeptValue] = {};
    std::uint32_t m_valueLength = 0;
    std::uint8_t m_private = 0;
    CWenraDevice* m_device;
    WNR_DATA_OBJECT m_record;
};

class CWenraDevice : public IDevice {
public:
    static constexpr std::uint32_t kMaxContainers = 4;
    static constexpr std::uint32_t kMaxSymKeys = 8;
    static constexpr std::uint32_t kMaxDataObjects = 63;
    static constexpr std::uint32_t kDataObjectRead = 8192;

    explicit CWenraDevice(const WNR_DEVICE_INFO& record);
    virtual ~CWenraDevice() = default;
    CWenraDevice(const CWenraDevice&) = delete;
    CWenraDevice& operator=(const CWenraDevice&) = delete;

    void SetLabel(const std::wstring& label) override { m_label = label; }
    const std::wstring& GetLabel() const override { return m_label; }
    bool RegisterAll() override;
    bool UnregisterAll() override;
    virtual const std::wstring& GetSerialNumber() const { return m_serialNumber; }

    // Held by the device list and by a running command; taken and dropped on the UI thread.
    void AddRef() { ++m_refCount; }
    void Release();

    // The caller holds the device lock.
    bool Connect();
    bool Disconnect();

    bool LoadDeviceInfo();
    bool QueryDefaultPinState();
    bool IsFactoryPin();
    void SetFactoryPin(bool factoryPin) { m_factoryPin = factoryPin; }
    bool GetFactoryPinFlag() const { return m_factoryPin; }
    bool GetDeviceInfo(std::uint32_t* out1, std::uint8_t* out2, std::uint8_t* out3, std::uint32_t* out4);
    bool VerifyUserPin(const wchar_t* pin, std::uint32_t length);
    bool VerifySoPin(const wchar_t* pin, std::uint32_t length);
    // One held sequence: connect, the PKI DF, the user PIN verified (the PIN typed on the
    // computer, or on the key's keypad when pin is null), then the write, when one is
    // given, with the caller's token calls. Another program may end a verification, or
    // leave one of its own, between two sequences: a write that needs the PIN relies on
    // none but the one made here. The tries left come in the result alone, since a task's
    // worker runs this too.
    PinnedWriteResult WriteUnderUserPin(const wchar_t* pin, std::uint32_t length,
                                        const std::function<WNR_STATUS()>& write);
    bool ModifyUserPin(const wchar_t* oldPin, const wchar_t* newPin);
    bool ModifySoPin(const wchar_t* oldPin, const wchar_t* newPin);
    bool UnlockUserPin(const wchar_t* soPin, std::uint32_t soLength, const wchar_t* newPin, std::uint32_t newLength);
    void SetDeviceLanguage();
    // The label in the ANSI code page (at most 64 bytes, the caller checks).
    bool WriteLabel(const std::wstring& label);
    const std::wstring& GetCosVersion() const { return m_cosVersion; }
    std::uint8_t GetTriesLeft() const { return m_triesLeft; }
    std::vector<CContainer*> GetContainers() const;
    const std::vector<std::unique_ptr<CSymmetricKey>>& GetSymmetricKeys() const { return m_symKeys; }
    const std::vector<std::unique_ptr<CDataObject>>& GetDataObjects() const { return m_dataObjects; }
    bool FindContainerByPublicKey(const std::uint8_t* modulus, std::uint32_t length);
    std::uint32_t NewContainerWithGuidName();
    // The caller holds the lock and is connected: takes a container slot named as the
    // current container; 0 or the token status.
    std::uint32_t NewContainer();

    // The container pickers' helpers (device_containers.cpp); each takes the device lock.
    // count: in, the records the array holds (at most four are listed); out, those listed.
    int ListContainerNames(WNR_CONTAINER_INFO* records, std::uint32_t& count);
    // Makes the container of that name current; its position in the listing, or -1.
    int SelectContainerByName(const char* name);
    bool NewContainer(const WNR_CONTAINER_INFO& record);

    // The certificate import's helpers (device_import.cpp), on the current container.
    bool IsCurrentContainerEmpty() const { return m_currentContainer.flags == 0; }
    bool DeleteCurrentContainer();
    // Records the pair's key-size code (1 for 1024 bits, 2 for 2048) with the pair.
    void SetCurrentKeySize(std::uint32_t keyPair, std::uint32_t bits);
    // The caller holds the lock, is connected, has selected the PKI DF and had the user PIN
    // verified there (WriteUnderUserPin): the key pair, then its certificate.
    WNR_STATUS WritePairAndCertificate(const WNR_RSA_PUBLIC_KEY& publicKey, const WNR_RSA_PRIVATE_KEY& privateKey,
                                       const std::uint8_t* der, std::uint32_t length, std::uint32_t keyPair);
    bool WriteCert(const std::uint8_t* der, std::uint32_t length, std::uint32_t keyPair);

    const WNR_CONTAINER_INFO& GetCurrentContainer() const { return m_currentContainer; }
    std::uint32_t GetCurrentKeyPair() const { return m_currentKeyPair; }
    WNR_DEVICE_INFO* Record() { return &m_record; }

private:
    bool LoadSerialNumber();
    bool LoadCosVersion();
    bool LoadLabel();
    bool LoadContainers();
    bool LoadSymmetricKeys();
    bool LoadDataObjects();
    // Selects the PKI DF, then runs list with count set to room; count is bounded by room.
    bool ListRecords(std::uint32_t& count, std::uint32_t room, const std::function<WNR_STATUS()>& list);
    using TextCall = WNR_STATUS (*)(WNR_DEVICE_INFO*, char*, std::uint32_t*);
    bool LoadText(TextCall call, std::wstring& text, bool selectPkiDf);
    using VerifyCall = WNR_STATUS (*)(WNR_DEVICE_INFO*, const std::uint8_t*, std::uint32_t, std::uint8_t*);
    bool VerifyPin(VerifyCall call, const wchar_t* pin, std::uint32_t length);
    using ModifyCall = WNR_STATUS (*)(WNR_DEVICE_INFO*, const std::uint8_t*, std::uint32_t, const std::uint8_t*,
                                      std::uint32_t, std::uint8_t*);
    enum class PinKind { kUser, kSo };
    bool ModifyPin(ModifyCall call, PinKind kind, const wchar_t* oldPin, const wchar_t* newPin);

    WNR_DEVICE_INFO m_record;
    std::wstring m_label;
    std::wstring m_serialNumber;
    std::wstring m_cosVersion;
    WNR_CONTAINER_INFO m_currentContainer{};
    WNR_SYMKEY_INFO m_currentSymKey{};
    WNR_DATA_OBJECT m_currentDataObject{};
    std::uint32_t m_currentKeyPair = 0;
    WNR_DATA_OBJECT m_dataObjectRecords[kMaxDataObjects]{};
    WNR_CONTAINER_INFO m_containerRecords[kMaxContainers]{};
    WNR_SYMKEY_INFO m_symKeyRecords[kMaxSymKeys]{};
    std::uint32_t m_containerCount = 0;
    std::uint32_t m_symKeyCount = 0;
    std::uint32_t m_dataObjectCount = 0;
    std::vector<std::unique_ptr<CContainer>> m_containers;
    std::vector<std::unique_ptr<CSymmetricKey>> m_symKeys;
    std::vector<std::unique_ptr<CDataObject>> m_dataObjects;
    bool m_factoryPin = false;
    std::uint32_t m_refCount = 0;
    std::uint8_t m_triesLeft = 0;
};
