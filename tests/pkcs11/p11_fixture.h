// The fixture of the module's tests: the module's function list (taken through
// C_GetFunctionList, as an application does), the virtual key's control connection
// (ZEUK_VKEY) to insert and remove keys and read what they received, and a run-log folder
// of the test's own.
#pragma once

#include "CI_interface.h"
#include "ci_pkcs11.h"
#include "wnr_attribute.h"
#include "wnr_object.h"
#include "wnr_session.h"
#include "token_test_support.h"

#include "common/test_data.h"
#include "common/vkey_daemon_connect.h"
#include "platform/log_folder.h"
#include "platform/random.h"
#include "vkey/protocol/vkey_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace p11test {

using Bytes = std::vector<std::uint8_t>;

// The PINs of a key the virtual key formats.
inline const std::string kUserPin = "50936042";
inline const std::string kSoPin = "50936042";

inline std::string Text(const CK_UTF8CHAR* field, std::size_t width)
{
    return std::string(reinterpret_cast<const char*>(field), width);
}

// An attribute over a value the caller keeps.
template <typename T>
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const T& value)
{
    return CK_ATTRIBUTE{type, const_cast<T*>(&value), sizeof value};
}
inline CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const std::string& text)
{
    return CK_ATTRIBUTE{type, const_cast<char*>(text.data()), static_cast<CK_ULONG>(text.size())};
}
inline CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const Bytes& bytes)
{
    return CK_ATTRIBUTE{type, const_cast<std::uint8_t*>(bytes.data()), static_cast<CK_ULONG>(bytes.size())};
}
// A temporary value is kept for the rest of the run, so that the attribute never
// outlives it.
template <typename T>
const T& KeptForTheRun(T&& value)
{
    static std::deque<T> kept;  // a deque never moves what it holds
    kept.push_back(std::move(value));
    return kept.back();
}
inline CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, std::string&& text)
{
    return Attr(type, KeptForTheRun(std::move(text)));
}
inline CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, Bytes&& bytes)
{
    return Attr(type, KeptForTheRun(std::move(bytes)));
}

inline std::string Padded(const std::string& text, std::size_t width)
{
    return text + std::string(width - text.size(), ' ');
}

inline Bytes TextBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// A key object's attributes, owning their values.
class CKey {
public:
    CKey& Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
    {
        Bytes bytes(sizeof value);
        std::memcpy(bytes.data(), &value, sizeof value);
        m_types.push_back(type);
        m_values.push_back(bytes);
        return *this;
    }
    CKey& Value(CK_ATTRIBUTE_TYPE type, const Bytes& value)
    {
        m_types.push_back(type);
        m_values.push_back(value);
        return *this;
    }
    // Makes the object stand for a key pair on the key, as the listing of the key's private
    // keys records it: the container its label names, the pair its ID chooses, and the
    // pair's public key as read then. Without this it stands for nothing there, as an
    // object the application made.
    CKey& ListedPair(const WNR_RSA_PUBLIC_KEY& publicKey = WNR_RSA_PUBLIC_KEY{})
    {
        std::memset(&m_stored, 0, sizeof m_stored);
        m_stored.kind = CI_STORED_KEY_PAIR;
        const Bytes* label = Find(CKA_LABEL);
        const Bytes* id = Find(CKA_ID);
        if (label != nullptr) {
            m_stored.containerLen = static_cast<std::uint32_t>(std::min(label->size(), sizeof m_stored.container));
            std::memcpy(m_stored.container, label->data(), m_stored.containerLen);
        }
        m_stored.pair = id == nullptr ? 1 : CI_KeyPairOfId(id->data(), static_cast<std::uint32_t>(id->size()));
        m_stored.publicKey = publicKey;
        return *this;
    }
    const CI_KEY_STORAGE& Stored() const { return m_stored; }
    CI_TEMPLATE& Template()
    {
        m_attributes.clear();
        for (std::size_t i = 0; i < m_types.size(); ++i)
            m_attributes.push_back({m_types[i], m_values[i].data(), static_cast<CK_ULONG>(m_values[i].size())});
        m_template = {m_attributes.data(), static_cast<CK_ULONG>(m_attributes.size())};
        return m_template;
    }

private:
    const Bytes* Find(CK_ATTRIBUTE_TYPE type) const
    {
        for (std::size_t i = 0; i < m_types.size(); ++i)
            if (m_types[i] == type)
                return &m_values[i];
        return nullptr;
    }

    std::vector<CK_ATTRIBUTE_TYPE> m_types;
    std::vector<Bytes> m_values;
    std::vector<CK_ATTRIBUTE> m_attributes;
    CI_TEMPLATE m_template{};
    CI_KEY_STORAGE m_stored{};
};

class CModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(CKR_OK, C_GetFunctionList(&m_p11));
        std::string error;
        ASSERT_TRUE(vkeytest::ConnectToDaemon(m_control, error)) << error;
    }

    void TearDown() override
    {
        m_p11->C_Finalize(nullptr);
        for (const std::string& serial : m_serials)
            m_control.Remove(serial);
    }

    // A serial number no key of another test program has: the PIN-change notices, which
    // every program of the user reads, name keys by serial, and each program's daemon
    // numbers its keys from 1. At most 15 characters, as the token information shows them.
    static std::string FreshSerial()
    {
        static const std::string run = [] {
            std::uint8_t random[4] = {};
            platform::OsRandomBytes(random, sizeof random);
            std::uint32_t value = 0;
            for (const std::uint8_t byte : random)
                value = value << 8 | byte;
            char digits[16];
            std::snprintf(digits, sizeof digits, "%08u", static_cast<unsigned>(value % 100000000u));
            return std::string("PK") + digits;
        }();
        static unsigned count = 0;
        char number[8];
        std::snprintf(number, sizeof number, "%03u", ++count % 1000u);
        return run + number;
    }

    // Inserts a key of the type (formatted, or blank) and returns its serial number.
    std::string Insert(std::uint8_t type, bool formatted = true)
    {
        std::string serial;
        EXPECT_EQ(0u, m_control.Insert(type, "", FreshSerial(), formatted, serial)) << m_control.LastMessage();
        m_serials.push_back(serial);
        return serial;
    }

    void Remove(const std::string& serial)
    {
        EXPECT_EQ(0u, m_control.Remove(serial));
        m_serials.erase(std::remove(m_serials.begin(), m_serials.end(), serial), m_serials.end());
    }

    // A display key (type 34) answers no login until its holder has replaced the factory
    // user PIN on its keypad: the PIN is replaced by the new one.
    void ReplaceFactoryPin(const std::string& serial, const std::string& newPin)
    {
        ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
        CI_SLOT* slot = nullptr;
        ASSERT_EQ(CKR_OK, CI_GetSlotData(SlotOf(serial), slot));
        EXPECT_EQ(0u, m_control.Keypad(serial, kUserPin));
        EXPECT_EQ(0u, m_control.Keypad(serial, newPin));
        std::uint8_t tries = 0;
        EXPECT_EQ(0u, wnrTokenModifyUserPin(slot->device, nullptr, 0, nullptr, 0, &tries));
        m_p11->C_Finalize(nullptr);
    }

    // The slot list after a refresh.
    std::vector<CK_SLOT_ID> Slots()
    {
        CK_ULONG count = 0;
        EXPECT_EQ(CKR_OK, m_p11->C_GetSlotList(CK_FALSE, nullptr, &count));
        std::vector<CK_SLOT_ID> slots(count);
        if (count != 0) {
            EXPECT_EQ(CKR_OK, m_p11->C_GetSlotList(CK_FALSE, slots.data(), &count));
        }
        slots.resize(count);
        return slots;
    }

    // The slot whose token has the serial number.
    CK_SLOT_ID SlotOf(const std::string& serial)
    {
        for (CK_SLOT_ID slot : Slots()) {
            CK_TOKEN_INFO info;
            if (m_p11->C_GetTokenInfo(slot, &info) == CKR_OK && Text(info.serialNumber, 16) == Padded(serial, 16))
                return slot;
        }
        ADD_FAILURE() << "no slot for " << serial;
        return 0;
    }

    // The APDUs the key received since the last call, as hex, in clear.
    std::vector<std::string> Trace(const std::string& serial)
    {
        std::vector<vkey::protocol::TraceRecord> records;
        EXPECT_EQ(0u, m_control.Trace(serial, true, records));
        std::vector<std::string> out;
        for (const auto& r : records)
            if (r.kind == "apdu")
                out.push_back(testdata::ToHex(r.clear));
        return out;
    }

    // A session on the slot; 0 when it does not open.
    CK_SESSION_HANDLE Open(CK_SLOT_ID slot, bool readWrite = true)
    {
        CK_SESSION_HANDLE session = 0;
        const CK_FLAGS flags = CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0);
        EXPECT_EQ(CKR_OK, m_p11->C_OpenSession(slot, flags, nullptr, nullptr, &session));
        return session;
    }

    CK_RV Login(CK_SESSION_HANDLE session, const std::string& pin = kUserPin, CK_USER_TYPE who = CKU_USER)
    {
        return m_p11->C_Login(session, who, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                              pin.size());
    }

    // Every object a search with the template finds.
    std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> search = {})
    {
        EXPECT_EQ(CKR_OK, m_p11->C_FindObjectsInit(session, search.empty() ? nullptr : search.data(), search.size()));
        std::vector<CK_OBJECT_HANDLE> found(512);
        CK_ULONG count = 0;
        EXPECT_EQ(CKR_OK, m_p11->C_FindObjects(session, found.data(), found.size(), &count));
        EXPECT_EQ(CKR_OK, m_p11->C_FindObjectsFinal(session));
        found.resize(count);
        return found;
    }

    // One attribute's value; empty when it cannot be read.
    Bytes Value(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (m_p11->C_GetAttributeValue(session, object, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return {};
        Bytes value(a.ulValueLen);
        a.pValue = value.data();
        EXPECT_EQ(CKR_OK, m_p11->C_GetAttributeValue(session, object, &a, 1));
        return value;
    }

    std::string TextOf(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        const Bytes value = Value(session, object, type);
        return std::string(value.begin(), value.end());
    }

    CK_ULONG Number(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        const Bytes value = Value(session, object, type);
        CK_ULONG n = 0;
        if (value.size() == sizeof n)
            std::memcpy(&n, value.data(), sizeof n);
        return n;
    }

    // A triple-DES key generated on the key, named label (its CKA_ID too); 0 when refused.
    CK_OBJECT_HANDLE GenerateOnKey(CK_SESSION_HANDLE session, const std::string& label, bool extractable,
                                   bool sensitive)
    {
        CK_MECHANISM mechanism{CKM_DES3_KEY_GEN, nullptr, 0};
        const CK_BBOOL yes = CK_TRUE, mayLeave = extractable ? CK_TRUE : CK_FALSE;
        const CK_BBOOL inside = sensitive ? CK_TRUE : CK_FALSE;
        std::vector<CK_ATTRIBUTE> templ = {Attr(CKA_TOKEN, yes), Attr(CKA_EXTRACTABLE, mayLeave),
                                           Attr(CKA_SENSITIVE, inside), Attr(CKA_LABEL, label), Attr(CKA_ID, label)};
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(CKR_OK, m_p11->C_GenerateKey(session, &mechanism, templ.data(), templ.size(), &key)) << label;
        return key;
    }

    // A session triple-DES key of a known value that wraps, encrypts and decrypts.
    CK_OBJECT_HANDLE WrappingKey(CK_SESSION_HANDLE session)
    {
        static const Bytes value = testdata::FromHex("0123456789abcdeffedcba987654321089abcdef01234567");
        const CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
        const CK_KEY_TYPE des3 = CKK_DES3;
        const CK_BBOOL no = CK_FALSE;
        std::vector<CK_ATTRIBUTE> templ = {Attr(CKA_CLASS, secret), Attr(CKA_KEY_TYPE, des3), Attr(CKA_TOKEN, no),
                                           Attr(CKA_VALUE, value)};
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(CKR_OK, m_p11->C_CreateObject(session, templ.data(), templ.size(), &key));
        return key;
    }

    // key wrapped under wrapping with triple-DES ECB: its value encrypted, as Encrypt gives
    // it. Empty, and the caller's buffer untouched, when the wrap is refused.
    CK_RV Wrap(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE wrapping, CK_OBJECT_HANDLE key, Bytes& wrapped)
    {
        CK_MECHANISM ecb{CKM_DES3_ECB, nullptr, 0};
        const Bytes untouched(64, 0xEE);
        wrapped = untouched;
        CK_ULONG length = wrapped.size();
        const CK_RV rv = m_p11->C_WrapKey(session, &ecb, wrapping, key, wrapped.data(), &length);
        if (rv != CKR_OK) {
            EXPECT_EQ(untouched, wrapped);
        }
        wrapped.resize(rv == CKR_OK ? length : 0);
        return rv;
    }

    Bytes Encrypt(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const Bytes& plain)
    {
        CK_MECHANISM ecb{CKM_DES3_ECB, nullptr, 0};
        EXPECT_EQ(CKR_OK, m_p11->C_EncryptInit(session, &ecb, key));
        Bytes out(plain.size());
        CK_ULONG length = out.size();
        EXPECT_EQ(CKR_OK, m_p11->C_Encrypt(session, const_cast<std::uint8_t*>(plain.data()), plain.size(),
                                           out.data(), &length));
        out.resize(length);
        return out;
    }

    CK_FUNCTION_LIST_PTR m_p11 = nullptr;
    vkey::protocol::CClient m_control;
    std::vector<std::string> m_serials;
};

// The module's run log in a folder of the test's own.
class CModuleLog {
public:
    // On Windows the folder is the machine's c:\ZEUK\, which may hold an older log.
    CModuleLog() { Clear(); }
    ~CModuleLog() { Clear(); }
    CModuleLog(const CModuleLog&) = delete;
    CModuleLog& operator=(const CModuleLog&) = delete;

    std::string Text() const
    {
        std::string path;
        if (!platform::LogFilePath("wnr_pkcs11.log", path))
            return "";
        std::ifstream in(path, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        std::string text = all.str();
        std::string out;
        for (char c : text)
            if (c != '\r')
                out += c;
        return out;
    }
    void Clear() const
    {
        std::string path;
        if (platform::LogFilePath("wnr_pkcs11.log", path))
            std::remove(path.c_str());
    }
    std::string All() const { return m_folder.AllFiles(); }

private:
    tokentest::CLogFolder m_folder;
};

}  // namespace p11test
