// Helpers of the control's key tests (see control_key_support.h).
#include "control_key_support.h"

#include "control_test_keys.h"
#include "control_test_support.h"

#include "common/service_state.h"
#include "common/test_data.h"
#include "crypto/rsa.h"
#include "platform/pin_notice.h"
#include "wnr_token.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace controltest {

// The user PIN that InsertKey logs in with. It passes the length there as a literal 8, so a PIN of
// another length needs both changed.
const char kFactoryPin[] = "50936042";

namespace {

// Serial numbers of the keys made by InsertKey, kept until RemoveKeys takes them out.
std::vector<std::string> g_inserted;

// Right-aligns a big-endian number in a fixed field: in an 8-byte field "010001" lands at offset
// 5. The bytes before it are not written, so the field must start zeroed, and the value must not
// be longer than the field.
void PutRight(std::uint8_t* field, std::size_t size, const char* hex)
{
    const std::vector<std::uint8_t> value = testdata::FromHex(hex);
    std::memcpy(field + size - value.size(), value.data(), value.size());
}

// The public half of the one test key pair, which InsertKey writes to the key and Recover uses to
// open signatures. The exponent is 65537.
WNR_RSA_PUBLIC_KEY PublicKey()
{
    WNR_RSA_PUBLIC_KEY key = {};
    key.bits = 1024;
    PutRight(key.modulus, sizeof key.modulus, kModulus);
    PutRight(key.exponent, sizeof key.exponent, "010001");
    return key;
}

// The key's record as the token library lists it, connected with its PKI DF selected.
bool Connected(const std::string& serial, WNR_DEVICE_INFO& record)
{
    // The daemon knows keys by serial number and the token library's records are matched by path,
    // so the path links the two.
    std::vector<vkey::protocol::KeyInfo> keys;
    Vkey().ListKeys(keys);
    std::string path;
    for (const auto& k : keys)
        if (k.serial == serial)
            path = k.path;
    // A key just inserted may not be listed yet, so the listing is repeated up to 100 times, 50 ms
    // apart, about five seconds in all.
    for (int attempt = 0; attempt < 100; ++attempt) {
        WNR_DEVICE_INFO records[WNR_MAX_DEVICES] = {};
        std::uint32_t count = WNR_MAX_DEVICES;
        if (wnrTokenListDevices(WNR_MODEL_FILTER, records, &count) == WNR_OK) {
            for (std::uint32_t i = 0; i < count; ++i) {
                if (path == records[i].path) {
                    record = records[i];
                    // Once the key is found, a failed connect or select is final and is not tried
                    // again.
                    return wnrTokenConnect(&record, 1) == WNR_OK && wnrTokenSelectPkiWorkDF(&record, 1) == WNR_OK;
                }
            }
        }
        Sleep(50);
    }
    return false;
}

}  // namespace

vkey::protocol::CClient& Vkey()
{
    static vkey::protocol::CClient client;
    if (!client.Connected()) {
        const char* address = std::getenv("ZEUK_VKEY");
        std::string error;
        if (address != nullptr) {
            const std::string text = address;
            client.Connect(static_cast<std::uint16_t>(std::atoi(text.c_str() + text.rfind(':') + 1)), error);
        }
    }
    return client;
}

// With der null the key is only formatted. Otherwise it also gets a container with the test key
// pair and the given certificate. Failures are reported by EXPECT, as ASSERT cannot be used in a
// function that returns a value, so later steps still run.
std::string InsertKey(std::uint8_t type, const std::uint8_t* der, std::size_t length)
{
    static int next = 0;
    char wanted[32];
    // Built from the process id and a counter so that keys do not collide: the first key of
    // process 1234567 is CTL34567001.
    std::snprintf(wanted, sizeof wanted, "CTL%05lu%03d", GetCurrentProcessId() % 100000, ++next);
    std::string serial;
    EXPECT_EQ(0u, Vkey().Insert(type, "", wanted, vkey::protocol::Layout::Formatted, serial)) << Vkey().LastMessage();
    g_inserted.push_back(serial);
    if (der != nullptr) {
        EXPECT_EQ(WNR_OK, wnrTokenEstablishContext());
        WNR_DEVICE_INFO record = {};
        EXPECT_TRUE(Connected(serial, record)) << serial;
        std::uint8_t tries = 0;
        // The PIN is verified on this record before the container, key pair and certificate are
        // written through it.
        EXPECT_EQ(WNR_OK, wnrTokenVerifyUserPin(&record, reinterpret_cast<const std::uint8_t*>(kFactoryPin),
                                                8, &tries));
        WNR_CONTAINER_INFO container = {};
        // Only the four letters are copied; the zeroed struct supplies the terminator.
        std::memcpy(container.name, "bank", 4);
        container.keySize1 = 1;
        EXPECT_EQ(WNR_OK, wnrTokenNewContainer(&record, &container));
        WNR_RSA_PUBLIC_KEY pub = PublicKey();
        // Zeroed first, because PutRight leaves the leading bytes of each field alone.
        WNR_RSA_PRIVATE_KEY pri = {};
        pri.bits = 1024;
        PutRight(pri.modulus, sizeof pri.modulus, kModulus);
        PutRight(pri.publicExponent, sizeof pri.publicExponent, "010001");
        PutRight(pri.privateExponent, sizeof pri.privateExponent, kPrivateExponent);
        PutRight(pri.prime1, sizeof pri.prime1, kPrime1);
        PutRight(pri.prime2, sizeof pri.prime2, kPrime2);
        PutRight(pri.exponent1, sizeof pri.exponent1, kExponent1);
        PutRight(pri.exponent2, sizeof pri.exponent2, kExponent2);
        PutRight(pri.coefficient, sizeof pri.coefficient, kCoefficient);
        EXPECT_EQ(WNR_OK, wnrTokenWriteRsaKeyPair(&record, &container, &pub, &pri, 1));
        EXPECT_EQ(WNR_OK, wnrTokenWriteCert(&record, &container, der, static_cast<std::uint32_t>(length), 1));
        // Balances the wnrTokenEstablishContext above, so the setup does not keep a context of its
        // own.
        wnrTokenReleaseContext();
    }
    // The list is dropped on purpose; the call is made for its effect on the key's trace, not for
    // its result.
    Apdus(serial);
    return serial;
}

// Changes the PIN directly through the token library, without the control. False means that the
// key could not be opened or that the change was refused; the record is disconnected after the
// attempt either way.
bool ChangePinOutsideTheSystem(const std::string& serial, const char* oldPin, const char* newPin)
{
    WNR_DEVICE_INFO record = {};
    if (!Connected(serial, record))
        return false;
    std::uint8_t tries = 0;
    const WNR_STATUS status =
        wnrTokenModifyUserPin(&record, reinterpret_cast<const std::uint8_t*>(oldPin),
                              static_cast<std::uint32_t>(std::strlen(oldPin)),
                              reinterpret_cast<const std::uint8_t*>(newPin),
                              static_cast<std::uint32_t>(std::strlen(newPin)), &tries);
    wnrTokenDisconnect(&record);
    return status == WNR_OK;
}

std::uint64_t NoticeStamp(const std::string& serial)
{
    std::uint64_t stamp = platform::kNoPinNotice;
    // The length passed includes the terminating zero. If the read fails, the answer is
    // kNoPinNotice, whatever stamp holds.
    return platform::ReadPinNotice(serial.c_str(), serial.size() + 1, stamp) ? stamp : platform::kNoPinNotice;
}

void RemoveKeys()
{
    for (const std::string& serial : g_inserted)
        Vkey().Remove(serial);
    // Emptied so that a second call does not remove the same keys again.
    g_inserted.clear();
}

// Keeps just the "apdu" records, in trace order, as lower-case hex. Heads given to AnyStartsWith
// must therefore be lower case as well.
std::vector<std::string> Apdus(const std::string& serial)
{
    std::vector<vkey::protocol::TraceRecord> records;
    Vkey().Trace(serial, true, records);
    std::vector<std::string> apdus;
    for (const auto& r : records)
        if (r.kind == "apdu")
            apdus.push_back(testdata::ToHex(r.clear));
    return apdus;
}

// A command shorter than head does not match, an empty head matches any command, and an empty list
// gives false.
bool AnyStartsWith(const std::vector<std::string>& apdus, const std::string& head)
{
    for (const std::string& apdu : apdus)
        if (apdu.compare(0, head.size(), head) == 0)
            return true;
    return false;
}

// Creates the control by its registered ProgID, so it must be registered and COM initialised on
// this thread. On failure the test is marked failed and m_dispatch is null, which Invoke and the
// destructor check for.
CPage::CPage()
{
    CLSID clsid = {};
    EXPECT_EQ(S_OK, CLSIDFromProgID(L"KDMUSER.ZEUKCtrl", &clsid));
    EXPECT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                     reinterpret_cast<void**>(&m_dispatch)));
}

CPage::~CPage()
{
    if (m_dispatch != nullptr)
        m_dispatch->Release();
}

// Calls a method by name through IDispatch, as script does. The hr is that of the name lookup if
// it failed, otherwise that of the call; number or text is filled according to the type returned.
Result CPage::Invoke(const wchar_t* method, std::vector<VARIANT>& args)
{
    Result result;
    if (m_dispatch == nullptr)
        return result;
    LPOLESTR names[1] = {const_cast<LPOLESTR>(method)};
    DISPID id = 0;
    result.hr = m_dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(result.hr))
        return result;
    // DISPPARAMS take the arguments last first.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    // Without arguments the array pointer is null, since there is no first element to point at.
    DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    VARIANT out;
    VariantInit(&out);
    UINT argError = 0;
    result.hr = m_dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &out, nullptr,
                                   &argError);
    if (out.vt == VT_I4) {
        result.number = out.lVal;
    } else if (out.vt == VT_BSTR) {
        // A null BSTR is told apart from one that was allocated with no characters. SysStringLen
        // keeps zeros inside the text.
        result.isNull = out.bstrVal == nullptr;
        if (!result.isNull)
            result.text.assign(out.bstrVal, SysStringLen(out.bstrVal));
    }
    VariantClear(&out);
    // The reversed array holds shallow copies of the same strings, so they are freed once, through
    // args, and only after the call has returned.
    for (VARIANT& v : args)
        VariantClear(&v);
    return result;
}

namespace {

VARIANT Text(const wchar_t* text)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    // A null pointer stays a null BSTR and does not become an allocated empty string, so tests can
    // pass either.
    v.bstrVal = text != nullptr ? SysAllocString(text) : nullptr;
    return v;
}

}  // namespace

Result CPage::Call(const wchar_t* method)
{
    std::vector<VARIANT> args;
    return Invoke(method, args);
}

Result CPage::Call(const wchar_t* method, const wchar_t* text)
{
    std::vector<VARIANT> args = {Text(text)};
    return Invoke(method, args);
}

// Arguments are given in script order; Invoke turns them round, so second comes first in the
// array.
Result CPage::Call(const wchar_t* method, const wchar_t* first, const wchar_t* second)
{
    std::vector<VARIANT> args = {Text(first), Text(second)};
    return Invoke(method, args);
}

Result CPage::Call(const wchar_t* method, LONG number)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = number;
    std::vector<VARIANT> args = {v};
    return Invoke(method, args);
}

Result CPage::CallWithText(const wchar_t* method, const std::wstring& text)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    // The explicit length carries zeros inside the text, where Text would stop at the first one.
    v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    std::vector<VARIANT> args = {v};
    return Invoke(method, args);
}

LONG CPage::LastError()
{
    // GetTryTimes gives the last error itself for every code but the wrong-PIN ones.
    const Result tries = Call(L"GetTryTimes");
    return tries.number;
}

// Applies the test key's public operation to a signature, so a test can compare what was signed.
// An empty result stands for failure.
std::vector<std::uint8_t> Recover(const std::vector<std::uint8_t>& signature)
{
    const WNR_RSA_PUBLIC_KEY key = PublicKey();
    std::vector<std::uint8_t> out(256);
    std::uint32_t length = static_cast<std::uint32_t>(out.size());
    if (RSA_PublicDecrypt(signature.data(), static_cast<std::uint32_t>(signature.size()), out.data(), &length,
                          &key) != 0)
        return {};
    out.resize(length);
    return out;
}

// Collects 6 bits per character and puts out a byte whenever 8 are there. For "TW", 19 and 22 make
// 12 bits: the top 8 give 77 ('M') and 4 remain. Padding and line breaks are skipped, and leftover
// bits at the end are dropped.
std::vector<std::uint8_t> FromBase64(const std::wstring& text)
{
    std::vector<std::uint8_t> out;
    std::uint32_t bits = 0;
    int count = 0;
    for (wchar_t c : text) {
        int v = -1;
        if (c >= L'A' && c <= L'Z') v = c - L'A';
        else if (c >= L'a' && c <= L'z') v = c - L'a' + 26;
        else if (c >= L'0' && c <= L'9') v = c - L'0' + 52;
        else if (c == L'+') v = 62;
        else if (c == L'/') v = 63;
        if (v < 0)
            continue;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> count));
        }
    }
    return out;
}

}  // namespace controltest

namespace {

// The device service installed and running in the test prefix (service_prefix.sh gave
// it the virtual key's address), so that the token library reaches mass-storage keys
// through its bridge as on an installed system.
const char kServiceName[] = "ZE UKey Service 1.5(X64)";

DWORD ServiceState()
{
    return InstalledServiceState(kServiceName);
}

// Widens character by character, which is right for ASCII text only.
std::wstring Wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// GoogleTest runs SetUp once before the first test and TearDown after the last, so the tests share
// one running service.
class CServicePrefix : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Wine shows the Linux root as drive Z:, and the slashes are turned to make a Windows
        // path.
        std::wstring service = L"Z:" + Wide(ZEUK_SERVICE_EXE);
        for (wchar_t& c : service)
            if (c == L'/')
                c = L'\\';
        if (ServiceState() == 0)
            RunProgram(L"\"" + service + L"\" -i");
        // The state is read afresh after the install step, so a start is asked for only if the
        // service is not running by then.
        if (ServiceState() != SERVICE_RUNNING)
            RunProgram(L"net start \"" + Wide(kServiceName) + L"\"");
        // Waits up to ten seconds, as the service may still be starting when the command returns.
        for (int i = 0; i < 200 && ServiceState() != SERVICE_RUNNING; ++i)
            Sleep(50);
        ASSERT_EQ(static_cast<DWORD>(SERVICE_RUNNING), ServiceState());
    }
    // Stops the service but leaves it installed, so a later run in the same prefix skips the
    // install.
    void TearDown() override { RunProgram(L"net stop \"" + Wide(kServiceName) + L"\""); }
};

// Registers during static initialisation, before main can run the tests. GoogleTest owns the
// object and deletes it.
const auto* const g_servicePrefix = ::testing::AddGlobalTestEnvironment(new CServicePrefix);

}  // namespace
