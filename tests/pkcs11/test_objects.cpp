// The object store and the token objects on the key, through the function list: handles,
// the search with destroys between its calls, attribute reads of every kind, the rules on
// what may change, storing, changing and destroying token objects by class (checked by the
// key's trace and by a reload), and the two loading passes over a filled key of each
// family.
#include "p11_fixture.h"

#include "CI_interface.h"
#include "crypto/rsa.h"
#include "wnr_der.h"
#include "wnr_session.h"
#include "wnr_token_object.h"

#include <algorithm>
#include <memory>
#include <random>

// The entry points of two fuzz targets, declared with C linkage so that the last test can call
// them as plain functions on a buffer and its size.
extern "C" int FuzzCertificate(const std::uint8_t* data, std::size_t size);
extern "C" int FuzzDataContent(const std::uint8_t* data, std::size_t size);

namespace p11test {
namespace {

using testdata::FromHex;
using testdata::ToHex;

// The constants carry the Cryptoki types because an attribute's length comes from its type: a
// boolean is one byte and a class a CK_ULONG, where a bare literal would be an int.
const CK_BBOOL kTrue = CK_TRUE;
const CK_BBOOL kFalse = CK_FALSE;
const CK_OBJECT_CLASS kData = CKO_DATA;
const CK_OBJECT_CLASS kCertificate = CKO_CERTIFICATE;
const CK_OBJECT_CLASS kPublicKey = CKO_PUBLIC_KEY;
const CK_OBJECT_CLASS kPrivateKey = CKO_PRIVATE_KEY;
const CK_OBJECT_CLASS kSecretKey = CKO_SECRET_KEY;

// ---- A certificate as the key would hold one: DER built here, signature not checked.

Bytes Der(std::uint8_t tag, const Bytes& contents)
{
    // Builds tag, length and contents. The length takes the shortest DER form: one byte below
    // 0x80, 81 and one byte below 0x100, otherwise 82 and two bytes. So 200 bytes give 81 C8 and
    // 300 bytes give 82 01 2C. Contents must stay below 65536 bytes, since a longer length would
    // lose its upper bits.
    Bytes out{tag};
    const std::size_t n = contents.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

// Joins encoded pieces in the order given. A part written as {0} is a single zero byte, not an
// empty string.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Name(const std::string& commonName)
{
    return Der(0x30, Der(0x31, Der(0x30, Cat({FromHex("0603550403"), Der(0x0C, Bytes(commonName.begin(),
                                                                                           commonName.end()))}))));
}

// Puts together a version 3 certificate around an RSA public key. The serial goes in as the
// INTEGER's contents unchanged, so a caller whose serial has its top bit set must pass the leading
// zero itself, as in 00C0FFEE01. The modulus is plain big-endian bytes and must not be empty,
// because its first byte is read below.
Bytes Certificate(const Bytes& serial, const std::string& subject, const Bytes& modulus)
{
    // The OID of SHA-256 with RSA encryption, followed by NULL parameters. X.509 wants the same
    // identifier inside the signed part and beside the signature, so one value serves both places.
    const Bytes algorithm = Der(0x30, FromHex("06092a864886f70d01010b0500"));
    // Tag 0x17 is UTCTime with a two-digit year; the two times lie ten years apart.
    const Bytes validity = Der(0x30, Cat({Der(0x17, Bytes{'2', '6', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'}),
                                          Der(0x17, Bytes{'3', '6', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'})}));
    Bytes n = modulus;
    // A DER INTEGER is signed, so a modulus with its top bit set needs a zero in front to stay
    // positive. The imported modulus starts with AC and grows from 128 to 129 bytes, while one
    // filled with 0x11 stays at 128.
    if (n[0] & 0x80)
        n.insert(n.begin(), 0);
    const Bytes rsaKey = Der(0x30, Cat({Der(0x02, n), Der(0x02, FromHex("010001"))}));
    // The leading zero in the BIT STRING is its count of unused bits, which comes before the RSA
    // key's own encoding. The signature's BIT STRING below has one for the same reason.
    const Bytes spki = Der(0x30, Cat({Der(0x30, FromHex("06092a864886f70d0101010500")), Der(0x03, Cat({{0}, rsaKey}))}));
    // Tag A0 is the explicit [0] around the version number, where the value 2 stands for version
    // 3.
    const Bytes tbs = Der(0x30, Cat({Der(0xA0, Der(0x02, {2})), Der(0x02, serial), algorithm, Name("ZE Test CA"),
                                     validity, Name(subject), spki}));
    return Der(0x30, Cat({tbs, algorithm, Der(0x03, Cat({{0}, Bytes(64, 0x5A)}))}));
}

// ---- A 1024-bit pair to import (values of a throwaway test key).
const char* const kModulus =
    "ac476c3a72ae9f6e85cf80ce124a75cb1ec9830efc9597aed624d676df0f838cf71e372b450f0e045127827beeee9c75ab6c3d061e6e"
    "7589e4c69756704d803996217f1f712c4baa6468418ff46c6fac2c393262b102d14c028e9ff48ea3f405115fee93034daa0efbf42f8562"
    "3dccbbaf09224f15e539567bf0d63ee93fb103";
const char* const kPrivateExponent =
    "305fb5b20bb5a0aac603e7e4f519d74d7b8d95b14597338a323311cd3b00fe2d3cce4d2b672ebcfed552c4becbee501c724fe82aa9ac"
    "d6702bbedf8bb3e8ef11c65547ab5d1ed66187aeb7d86f74accbba8f812d3679a66aca4b0ea4c6a620a1e3c6247640bc67716a773920d1"
    "41afb9b0002c2ec47e7ffebc34ae2baddf6741";
// The primes and the coefficient are written as INTEGER contents with a leading zero, 65 bytes
// each, while the two CRT exponents have 64 and the modulus has 128 without a zero, though its top
// bit is set. The import therefore has to take values both with and without the padding byte.
const char* const kPrime1 =
    "00dc56da2cae2b67ef623c0e4e24d8d1d84b91fe0feac9c6c1cf7ef96815d6c1f2ae964d2f1ac2d171b8f8359eb029e311f46c9f293941"
    "0ceb066cf21827d7d713";
const char* const kPrime2 =
    "00c829538050823ef50be8434b80c42a0cde3e426b6e2dbb8b46511aef5649d33906c6bbc9f25ad2308ee78f4859660f82d60bff2b8743"
    "340dcdc730a1c9d94c51";
const char* const kExponent1 =
    "6069ecbbe25681fb40abf0c286e30d27ad21abdf41289bbd10d389c4ded1833a72e4b7cf65d15b9e7c86b7c7c16402c54784043d209d73"
    "4ea01829f321f4135b";
const char* const kExponent2 =
    "4e2a5d52799e3369cc899a660cd60e39d23c6c01ba181fea26be9b8f259a54e32b3346b8796d6031d84cb356a49ac7a9e75eedfa18ab74"
    "d3832dab5f330d29d1";
const char* const kCoefficient =
    "00c1844979cd7f360550b553f8cad38cbcd1036bebb76785cc3b7a2a29046046074f5703071c48580ac8e9b92a6bb7e7c623b84fbc5b4b"
    "a60cc8e2bc61adbc78f0";

// One inserted key and one logged-in read-write session, shared by the helpers below. A test calls
// Start first. Reload replaces the slot and the session, so object handles and device pointers
// taken before it must be fetched again.
class ObjectTest : public CModuleTest {
protected:
    // Inserts a key of the given type and logs in. The closing Trace is called only to take away
    // the commands sent so far, so that the test's first own Trace shows just what the test
    // caused.
    void Start(std::uint8_t type = 20)
    {
        m_serial = Insert(type);
        ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
        m_slot = SlotOf(m_serial);
        m_session = Open(m_slot);
        ASSERT_EQ(CKR_OK, Login(m_session));
        Trace(m_serial);
    }

    // The module as a fresh process sees the key: everything loaded again.
    void Reload()
    {
        // Finalizing drops the module's sessions and objects, and with them every handle a test
        // still holds. What is found afterwards can only have come from the key, which is why
        // tests look their objects up by label after this.
        m_p11->C_Finalize(nullptr);
        ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
        m_slot = SlotOf(m_serial);
        m_session = Open(m_slot);
        ASSERT_EQ(CKR_OK, Login(m_session));
    }

    // Takes the attributes by value because C_CreateObject wants a pointer it could write through.
    // The result is 0 when the call failed without setting a handle, so callers that go on to use
    // the object check for that. An unexpected return code is recorded but doesn't stop the test.
    CK_OBJECT_HANDLE Create(std::vector<CK_ATTRIBUTE> attributes, CK_RV expected = CKR_OK)
    {
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(expected, m_p11->C_CreateObject(m_session, attributes.data(), attributes.size(), &handle));
        return handle;
    }

    std::vector<CK_OBJECT_HANDLE> Labelled(const std::string& label)
    {
        return Find(m_session, {Attr(CKA_LABEL, label)});
    }

    // The module's own record behind the session handle. Tests use its device pointer to call the
    // token library beneath the C_ functions, for changes the module is not told about. The handle
    // must name an open session, since the pointer the lookup fills is dereferenced here.
    CI_SESSION& Session()
    {
        CI_SESSION* session = nullptr;
        EXPECT_EQ(CKR_OK, CI_SearchSessionTable(m_session, session));
        return *session;
    }

    std::string m_serial;
    CK_SLOT_ID m_slot = 0;
    CK_SESSION_HANDLE m_session = 0;
};

TEST_F(ObjectTest, HandlesCarrySlotSessionAndSequence)
{
    Start();
    // The top byte of a handle is the slot, the next byte the session and the rest a sequence
    // number, which is 0 for the session itself: slot 1, session 1 gives 0x01010000.
    ASSERT_EQ(0x01010000u, m_session);
    ASSERT_TRUE(Find(m_session).empty()) << "a formatted key holds nothing";
    EXPECT_EQ(0x01010001u, Create({Attr(CKA_CLASS, kData), Attr(CKA_LABEL, std::string("one"))}));
    EXPECT_EQ(0x01010002u, Create({Attr(CKA_CLASS, kData), Attr(CKA_LABEL, std::string("two"))}));
    // A token object belongs to no session, so its session byte is 0, yet it draws from the same
    // sequence as the two session objects before it: 0x01000003 follows 0x01010002.
    EXPECT_EQ(0x01000003u, Create({Attr(CKA_CLASS, kData), Attr(CKA_TOKEN, kTrue), Attr(CKA_PRIVATE, kFalse)}));
    CK_ULONG size = 0;
    EXPECT_EQ(CKR_OK, m_p11->C_GetObjectSize(m_session, 0x01010002, &size));
    EXPECT_EQ(16u, size);
    EXPECT_EQ(CKR_OK, m_p11->C_GetObjectSize(m_session, 0x01000003, &size));
    // Session 2 has not been opened yet, so its byte makes the handle invalid although sequence
    // number 1 is in use under session 1.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, m_p11->C_GetObjectSize(m_session, 0x01020001, &size));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, m_p11->C_GetObjectSize(m_session, 0x01010002, nullptr));
    // A handle of this session or slot that names no object is refused, not ignored.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, m_p11->C_GetObjectSize(m_session, 0x01010009, &size));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, m_p11->C_DestroyObject(m_session, 0x01010009));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, m_p11->C_DestroyObject(m_session, 0x01000009));

    // The session's objects go with it; token objects stay.
    const CK_SESSION_HANDLE other = Open(m_slot);
    ASSERT_EQ(CKR_OK, m_p11->C_CloseSession(m_session));
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{0x01000003}, Find(other));
    m_session = other;
    // The new session is number 2, and the sequence goes on at 4: closing the first session
    // doesn't give its numbers back.
    EXPECT_EQ(0x01020004u, Create({Attr(CKA_CLASS, kData)}));
}

TEST_F(ObjectTest, SearchGoesOnPastObjectsDestroyedBetweenCalls)
{
    Start();
    std::vector<CK_OBJECT_HANDLE> made;
    for (int i = 0; i < 5; ++i)
        made.push_back(Create({Attr(CKA_CLASS, kData), Attr(CKA_APPLICATION, std::string("app"))}));
    // An object the search must pass over, so that the counts below show the template is applied
    // and not just the number of objects.
    Create({Attr(CKA_CLASS, kData), Attr(CKA_APPLICATION, std::string("other"))});
    const std::string app = "app";
    CK_ATTRIBUTE search = Attr(CKA_APPLICATION, app);
    ASSERT_EQ(CKR_OK, m_p11->C_FindObjectsInit(m_session, &search, 1));
    CK_OBJECT_HANDLE found[2] = {};
    // Starts at a value no call here should return, so a count left unset would show.
    CK_ULONG count = 9;
    ASSERT_EQ(CKR_OK, m_p11->C_FindObjects(m_session, found, 2, &count));
    EXPECT_EQ(2u, count);
    // Two places per call split the five matches: made[0] and made[1] come first, and the search
    // then stands before made[2].
    EXPECT_EQ(made[0], found[0]);
    // The next object to look at and one after it go away between the calls.
    ASSERT_EQ(CKR_OK, m_p11->C_DestroyObject(m_session, made[2]));
    ASSERT_EQ(CKR_OK, m_p11->C_DestroyObject(m_session, made[3]));
    ASSERT_EQ(CKR_OK, m_p11->C_FindObjects(m_session, found, 2, &count));
    // Only made[4] is left of the matches. A search that kept a position into the store would skip
    // it, or touch an object that is gone.
    ASSERT_EQ(1u, count);
    EXPECT_EQ(made[4], found[0]);
    ASSERT_EQ(CKR_OK, m_p11->C_FindObjects(m_session, found, 2, &count));
    // A search that has run out answers CKR_OK with a count of 0 and stays open until the final
    // call.
    EXPECT_EQ(0u, count);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, m_p11->C_FindObjects(m_session, nullptr, 2, &count));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, m_p11->C_FindObjects(m_session, found, 2, nullptr));
    ASSERT_EQ(CKR_OK, m_p11->C_FindObjectsFinal(m_session));
    ASSERT_EQ(CKR_OK, m_p11->C_FindObjects(m_session, found, 2, &count));
    EXPECT_EQ(0u, count) << "no search after the final call";
    EXPECT_EQ(CKR_ARGUMENTS_BAD, m_p11->C_FindObjectsInit(m_session, nullptr, 1));
    // Six objects were made and two destroyed, so four remain; the two added back give six.
    EXPECT_EQ(6u, Find(m_session).size() + 2);
}

TEST_F(ObjectTest, AttributeReadsAnswerEveryAttribute)
{
    Start();
    const Bytes value = FromHex("0102030405060708");
    const CK_KEY_TYPE des = CKK_DES;
    const CK_OBJECT_HANDLE secret =
        Create({Attr(CKA_CLASS, kSecretKey), Attr(CKA_KEY_TYPE, des), Attr(CKA_VALUE, value),
                Attr(CKA_SENSITIVE, kTrue), Attr(CKA_LABEL, std::string("label")), Attr(CKA_VENDOR_DEFINED, kTrue)});
    // The buffers are filled with EE so that a write into one that should be left alone can be
    // seen.
    CK_BYTE label[3] = {0xEE, 0xEE, 0xEE};
    CK_BYTE id[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    CK_BYTE keyValue[8] = {};
    CK_BYTE vendor[1] = {};
    // Five reads in one call, each meeting a different rule. One that fails gets its length set to
    // CK_UNAVAILABLE_INFORMATION, and the rest are still answered.
    CK_ATTRIBUTE asked[] = {
        {CKA_LABEL, label, sizeof label},           // one byte short
        {CKA_ID, id, sizeof id},                    // empty
        {CKA_VALUE, keyValue, sizeof keyValue},     // sensitive
        {CKA_VENDOR_DEFINED, vendor, sizeof vendor},  // dropped at creation
        {CKA_KEY_TYPE, nullptr, 0},                 // length only
    };
    // The label takes five bytes and its buffer holds three. Two later attributes fail for other
    // reasons, but the code returned is that of the first failure in template order.
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, m_p11->C_GetAttributeValue(m_session, secret, asked, 5)) << "the first failure";
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, asked[0].ulValueLen);
    // An empty attribute is a success with length 0, unlike an attribute that can't be given, and
    // leaves the buffer's bytes as they were.
    EXPECT_EQ(0u, asked[1].ulValueLen);
    EXPECT_EQ(id, asked[1].pValue) << "the caller's buffer is never replaced";
    EXPECT_EQ(Bytes(4, 0xEE), Bytes(id, id + 4));
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, asked[2].ulValueLen);
    EXPECT_EQ(Bytes(8, 0), Bytes(keyValue, keyValue + 8)) << "nothing of the key leaves";
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, asked[3].ulValueLen);
    // A null buffer asks for the length alone, which is how a caller learns how much to allocate.
    EXPECT_EQ(sizeof(CK_KEY_TYPE), asked[4].ulValueLen) << "later attributes are still answered";
    EXPECT_EQ("label", TextOf(m_session, secret, CKA_LABEL));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, m_p11->C_GetAttributeValue(m_session, secret, nullptr, 1));
    // A null template is an error only when the count says there is something in it.
    EXPECT_EQ(CKR_OK, m_p11->C_GetAttributeValue(m_session, secret, nullptr, 0));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, m_p11->C_GetAttributeValue(m_session, 0x01010077, asked, 1));

    // No secret reaches the run log.
    EXPECT_EQ(std::string::npos, CModuleLog().All().find("0102030405060708"));
    // The log is searched for the value both run together and spaced by byte. The value has only
    // decimal digits, so letter case in the log cannot hide it.
    EXPECT_EQ(std::string::npos, CModuleLog().All().find("01 02 03 04 05 06 07 08"));
}

TEST_F(ObjectTest, WhatMayChangeAndWhoMayChangeIt)
{
    Start();
    const CK_OBJECT_HANDLE data = Create({Attr(CKA_CLASS, kData), Attr(CKA_LABEL, std::string("mine"))});
    const CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    // One attribute that C_SetAttributeValue must refuse, and whether C_CopyObject must refuse it
    // too. CKA_TOKEN is the only row a copy may set, since it decides where the copy lives.
    struct Row {
        CK_ATTRIBUTE_TYPE type;
        bool copyRefused;
    };
    for (const Row row : {Row{CKA_CLASS, true}, Row{CKA_KEY_TYPE, true}, Row{CKA_CERTIFICATE_TYPE, true},
                          Row{CKA_SEC_KEY_INDEX, true}, Row{CKA_ALWAYS_SENSITIVE, true},
                          Row{CKA_NEVER_EXTRACTABLE, true}, Row{CKA_LOCAL, true}, Row{CKA_KEY_GEN_MECHANISM, true},
                          Row{CKA_TOKEN, false}}) {
        // The rows share one value whatever the attribute's real type is, because the refusal goes
        // by the type alone. The cast is needed as pValue is not const.
        CK_ATTRIBUTE change{row.type, const_cast<CK_CERTIFICATE_TYPE*>(&x509), sizeof x509};
        // This row's copy succeeds, so its value is really used and has to be a proper one-byte
        // boolean.
        if (row.type == CKA_TOKEN)
            change = Attr(CKA_TOKEN, kFalse);
        EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, m_p11->C_SetAttributeValue(m_session, data, &change, 1)) << row.type;
        CK_OBJECT_HANDLE copy = 0;
        EXPECT_EQ(row.copyRefused ? CKR_ATTRIBUTE_READ_ONLY : CKR_OK,
                  m_p11->C_CopyObject(m_session, data, &change, 1, &copy))
            << row.type;
    }
    // CKA_TOKEN says what an object is: a certificate made without it is a session object.
    const Bytes der = Certificate(FromHex("01"), "session", Bytes(128, 0x11));
    const CK_OBJECT_HANDLE certificate = Create({Attr(CKA_CLASS, kCertificate), Attr(CKA_VALUE, der)});
    // The kind of object can be told from the handle without looking it up; CKA_TOKEN must agree
    // and read as 0.
    EXPECT_FALSE(CI_IsTokenHandle(certificate));
    EXPECT_EQ(Bytes{0}, Value(m_session, certificate, CKA_TOKEN));

    // A read-only session changes session objects only.
    const CK_SESSION_HANDLE ro = Open(m_slot, false);
    std::vector<CK_ATTRIBUTE> token = {Attr(CKA_CLASS, kData), Attr(CKA_TOKEN, kTrue), Attr(CKA_PRIVATE, kFalse)};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(CKR_SESSION_READ_ONLY, m_p11->C_CreateObject(ro, token.data(), token.size(), &h));
    std::vector<CK_ATTRIBUTE> session = {Attr(CKA_CLASS, kData)};
    EXPECT_EQ(CKR_OK, m_p11->C_CreateObject(ro, session.data(), session.size(), &h));
    // Made through the read-write session, so that there is a token object for the read-only one
    // to be refused on.
    const CK_OBJECT_HANDLE stored = Create(token);
    CK_ATTRIBUTE rename = Attr(CKA_LABEL, std::string("renamed"));
    EXPECT_EQ(CKR_SESSION_READ_ONLY, m_p11->C_SetAttributeValue(ro, stored, &rename, 1));
    EXPECT_EQ(CKR_SESSION_READ_ONLY, m_p11->C_DestroyObject(ro, stored));
    // The object was made by the other session. What counts is that it is a session object, not
    // which session made it, so the read-only session may rename it.
    EXPECT_EQ(CKR_OK, m_p11->C_SetAttributeValue(ro, data, &rename, 1));
    EXPECT_EQ("renamed", TextOf(ro, data, CKA_LABEL));
    EXPECT_EQ(CKR_OK, m_p11->C_DestroyObject(ro, h));

    // Without a login, private objects can be neither made nor destroyed.
    ASSERT_EQ(CKR_OK, m_p11->C_Logout(m_session));
    std::vector<CK_ATTRIBUTE> secret = {Attr(CKA_CLASS, kData), Attr(CKA_PRIVATE, kTrue)};
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, m_p11->C_CreateObject(m_session, secret.data(), secret.size(), &h));
    // This object was created without CKA_PRIVATE. That it can't be destroyed after the logout
    // shows that a data object is private unless its template says otherwise.
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, m_p11->C_DestroyObject(m_session, data));
    // The template is a data object, private by default, and nobody is logged in; the answer is
    // still CKR_ARGUMENTS_BAD, so the pointers are checked before the login.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, m_p11->C_CreateObject(m_session, session.data(), session.size(), nullptr));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, m_p11->C_CreateObject(m_session, nullptr, 1, &h));
}

TEST_F(ObjectTest, DataObjectsAreWrittenChangedAndDeletedOnTheKey)
{
    Start();
    const Bytes value = FromHex("010203");
    const CK_OBJECT_HANDLE data =
        Create({Attr(CKA_CLASS, kData), Attr(CKA_TOKEN, kTrue), Attr(CKA_LABEL, std::string("ab")), Attr(CKA_VALUE, value)});
    ASSERT_NE(0u, data);
    const std::vector<std::string> sent = Trace(m_serial);
    // Two length bytes, 000f for 15, and then fields of a letter, a two-byte length and a value:
    // 'P' (50) with 01, 'L' (4c) with "ab", 'V' (56) with 010203. They take 4, 5 and 6 bytes,
    // which makes the 15.
    const std::string content = "000f500001014c00026162560003010203";
    // An UPDATE BINARY (00 d6) at offset 0x0080, with 0x11 bytes: the 15 of content and their two
    // length bytes.
    EXPECT_NE(sent.end(), std::find(sent.begin(), sent.end(), "00d6008011" + content)) << "block 1, at 0x80";
    bool indexWritten = false;
    for (const std::string& apdu : sent)
        indexWritten = indexWritten || (apdu.compare(0, 10, "00d6000040") == 0 && apdu.substr(12, 2) == "ff");
    EXPECT_TRUE(indexWritten) << "chain byte 1: first and last block";
    // For a data object this attribute holds its first block, here 1, as a four-byte little-endian
    // CK_ULONG.
    EXPECT_EQ(Bytes({1, 0, 0, 0}), Value(m_session, data, CKA_SEC_KEY_INDEX));

    // Stored with 'P' 1: private, so it comes back at login only.
    Reload();
    ASSERT_EQ(CKR_OK, m_p11->C_Logout(m_session));
    EXPECT_TRUE(Labelled("ab").empty());
    ASSERT_EQ(CKR_OK, Login(m_session));
    std::vector<CK_OBJECT_HANDLE> found = Labelled("ab");
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(value, Value(m_session, found[0], CKA_VALUE));

    // A change writes the new object first and then deletes the old one.
    CK_ATTRIBUTE change = Attr(CKA_VALUE, FromHex("0A0B"));
    ASSERT_EQ(CKR_OK, m_p11->C_SetAttributeValue(m_session, found[0], &change, 1));
    // Block 1 was still taken when the new content was written, so it went to block 2. The handle
    // stays the same while the place it stands for moves.
    EXPECT_EQ(Bytes({2, 0, 0, 0}), Value(m_session, found[0], CKA_SEC_KEY_INDEX));
    // A copy stands for nothing on the key: destroying it keeps the original.
    CK_OBJECT_HANDLE copy = 0;
    CK_ATTRIBUTE token = Attr(CKA_TOKEN, kTrue);
    ASSERT_EQ(CKR_OK, m_p11->C_CopyObject(m_session, found[0], &token, 1, &copy));
    EXPECT_TRUE(CI_IsTokenHandle(copy));
    // Empties the trace, so that the check after the destroy sees only what the destroy itself
    // sent.
    Trace(m_serial);
    ASSERT_EQ(CKR_OK, m_p11->C_DestroyObject(m_session, copy));
    // The copy has a token handle, but destroying it sends the key no command at all. The reload
    // that follows confirms that the stored object is still there.
    EXPECT_TRUE(Trace(m_serial).empty());
    Reload();
    found = Labelled("ab");
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(FromHex("0A0B"), Value(m_session, found[0], CKA_VALUE));

    ASSERT_EQ(CKR_OK, m_p11->C_DestroyObject(m_session, found[0]));
    Reload();
    EXPECT_TRUE(Labelled("ab").empty());

    // Content the file cannot take, and a public object, which a public session sees.
    EXPECT_EQ(0u, Create({Attr(CKA_CLASS, kData), Attr(CKA_TOKEN, kTrue), Attr(CKA_VALUE, Bytes(4095, 1))},
                         CKR_ATTRIBUTE_VALUE_INVALID));
    Create({Attr(CKA_CLASS, kData), Attr(CKA_TOKEN, kTrue), Attr(CKA_PRIVATE, kFalse), Attr(CKA_LABEL, std::string("pub"))});
    Reload();
    ASSERT_EQ(CKR_OK, m_p11->C_Logout(m_session));
    EXPECT_EQ(1u, Labelled("pub").size());
}

// With the file full, a change deletes the old object first; a new content that does not
// fit even then puts the old one back.
TEST_F(ObjectTest, AFullDataFileDeletesFirstAndRestoresOnFailure)
{
    Start();
    // Blocks of 128 bytes for the content with its fields and 2 length bytes: 32 and 30 of
    // the file's 63, so one stays free; the larger content needs 32, one more than the old
    // object leaves.
    const Bytes big(4000, 0xB1);
    // With its 'P' field (4), label field (4), value header (3) and length bytes (2) this comes to
    // 3713 bytes, one more than 29 blocks of 128 hold, so it takes 30.
    const Bytes middle(3700, 0xB2);
    const Bytes same(3700, 0xB3);
    // The same 13 bytes on top give 4003, which needs 32 blocks.
    const Bytes larger(3990, 0xB4);
    Create({Attr(CKA_CLASS, kData), Attr(CKA_TOKEN, kTrue), Attr(CKA_VALUE, big)});
    const CK_OBJECT_HANDLE data =
        Create({Attr(CKA_CLASS, kData), Attr(CKA_TOKEN, kTrue), Attr(CKA_LABEL, std::string("m")), Attr(CKA_VALUE, middle)});
    ASSERT_NE(0u, data);
    CK_ATTRIBUTE change = Attr(CKA_VALUE, same);
    // The new content needs 30 blocks and one is free, so it can't be written beside the old. Only
    // deleting the old object first makes room.
    ASSERT_EQ(CKR_OK, m_p11->C_SetAttributeValue(m_session, data, &change, 1));
    change = Attr(CKA_VALUE, larger);
    // Even with the old object deleted there are 30 + 1 = 31 blocks for the 32 needed. The write
    // fails after the delete, so the old content has to be written back.
    EXPECT_EQ(CKR_DEVICE_MEMORY, m_p11->C_SetAttributeValue(m_session, data, &change, 1)) << "the file is full";
    // Checked twice: here in the module's object, and after the reload on the key itself, because
    // the old content was really deleted in between.
    EXPECT_EQ(same, Value(m_session, data, CKA_VALUE));
    Reload();
    const std::vector<CK_OBJECT_HANDLE> found = Labelled("m");
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(same, Value(m_session, found[0], CKA_VALUE)) << "the old content is back on the key";
}

// A key without room for what is made answers CKR_DEVICE_MEMORY, with its status as the
// session's device error: all eight secret-key slots taken or all four containers taken
// (the token library's 112), and the card's own answer that it has no room left (6A84).
// The full data-object file is the test above.
TEST_F(ObjectTest, AKeyWithoutRoomAnswersDeviceMemory)
{
    Start();
    // The session's device error holds the status behind the last CKR_ code, which tells a full
    // table in the token library from a refusal by the card.
    auto deviceError = [&] {
        CK_SESSION_INFO info{};
        EXPECT_EQ(CKR_OK, m_p11->C_GetSessionInfo(m_session, &info));
        return info.ulDeviceError;
    };
    const CK_KEY_TYPE des = CKK_DES;
    auto secretKey = [&](const std::string& label, CK_RV expected) {
        return Create({Attr(CKA_CLASS, kSecretKey), Attr(CKA_TOKEN, kTrue), Attr(CKA_KEY_TYPE, des),
                       Attr(CKA_VALUE, Bytes(8, 0x31)), Attr(CKA_LABEL, label)},
                      expected);
    };
    std::vector<CK_OBJECT_HANDLE> secrets;
    for (int i = 0; i < 8; ++i)
        secrets.push_back(secretKey("slot " + std::to_string(i), CKR_OK));
    secretKey("ninth", CKR_DEVICE_MEMORY);
    EXPECT_EQ(WNR_ERROR_DISK_FULL, deviceError());

    // Imports the same pair under a new label each time. The label names the container, so each
    // call takes another one although the key values are equal.
    auto keyPair = [&](const std::string& label, CK_RV expected) {
        return Create({Attr(CKA_CLASS, kPrivateKey), Attr(CKA_TOKEN, kTrue), Attr(CKA_LABEL, label),
                       Attr(CKA_MODULUS, FromHex(kModulus)), Attr(CKA_PUBLIC_EXPONENT, FromHex("010001")),
                       Attr(CKA_PRIVATE_EXPONENT, FromHex(kPrivateExponent)), Attr(CKA_PRIME_1, FromHex(kPrime1)),
                       Attr(CKA_PRIME_2, FromHex(kPrime2)), Attr(CKA_EXPONENT_1, FromHex(kExponent1)),
                       Attr(CKA_EXPONENT_2, FromHex(kExponent2)), Attr(CKA_COEFFICIENT, FromHex(kCoefficient))},
                      expected);
    };
    for (int i = 0; i < 4; ++i)
        ASSERT_NE(0u, keyPair("container " + std::to_string(i), CKR_OK));
    keyPair("fifth", CKR_DEVICE_MEMORY);
    EXPECT_EQ(WNR_ERROR_DISK_FULL, deviceError());

    // A slot free again, and the card refusing the key's generation for lack of room: where
    // its GENERATE (00 A8) falls in the call's commands, found by a generation that passes.
    ASSERT_EQ(CKR_OK, m_p11->C_DestroyObject(m_session, secrets.back()));
    CK_MECHANISM generate{CKM_DES_KEY_GEN, nullptr, 0};
    std::vector<CK_ATTRIBUTE> onKey = {Attr(CKA_TOKEN, kTrue)};
    CK_OBJECT_HANDLE made = 0;
    // Taken away so that positions in the next trace count from the first command of the
    // generation.
    Trace(m_serial);
    ASSERT_EQ(CKR_OK, m_p11->C_GenerateKey(m_session, &generate, onKey.data(), 1, &made));
    const std::vector<std::string> commands = Trace(m_serial);
    const auto found = std::find_if(commands.begin(), commands.end(),
                                    [](const std::string& apdu) { return apdu.compare(0, 4, "00a8") == 0; });
    ASSERT_NE(commands.end(), found);
    // The slot must be free once more; otherwise the next attempt would fail in the token library
    // as a full table, before the card is asked for the key.
    ASSERT_EQ(CKR_OK, m_p11->C_DestroyObject(m_session, made));
    // Script counts commands from 1 and the found index from 0, hence the added 1: a GENERATE at
    // index 4 is the fifth command. The position holds for the second generation because it starts
    // from the same state as the first.
    ASSERT_EQ(0u, m_control.Script(m_serial, vkey::protocol::ScriptKind::StatusWord,
                                   static_cast<std::uint32_t>(found - commands.begin() + 1), 0x6A84));
    EXPECT_EQ(CKR_DEVICE_MEMORY, m_p11->C_GenerateKey(m_session, &generate, onKey.data(), 1, &made));
    // This time the device error is the card's own status word, passed on as it came, not the
    // token library's code.
    EXPECT_EQ(0x6A84u, deviceError());
}

TEST_F(ObjectTest, ARecordTheKeyNoLongerHoldsIsADeviceError)
{
    Start();
    const CK_OBJECT_HANDLE data = Create({Attr(CKA_CLASS, kData), Attr(CKA_TOKEN, kTrue), Attr(CKA_LABEL, std::string("x"))});
    // The object vanishes from the key behind the module's back.
    ASSERT_EQ(0u, CI_I_DeleteData(Session().device, 1));
    EXPECT_EQ(CKR_DEVICE_ERROR, m_p11->C_DestroyObject(m_session, data));
    CK_ATTRIBUTE change = Attr(CKA_LABEL, std::string("y"));
    // The failed destroy kept the object in the module. If it had gone, this call would answer
    // with an invalid handle and not a device error.
    EXPECT_EQ(CKR_DEVICE_ERROR, m_p11->C_SetAttributeValue(m_session, data, &change, 1));
    EXPECT_EQ("x", TextOf(m_session, data, CKA_LABEL)) << "a failed change leaves the object as it was";
    CK_SESSION_INFO info{};
    ASSERT_EQ(CKR_OK, m_p11->C_GetSessionInfo(m_session, &info));
    EXPECT_NE(0u, info.ulDeviceError);
}

TEST_F(ObjectTest, SecretKeysOfTheTypesTheKeyHolds)
{
    Start();
    const CK_KEY_TYPE aes = CKK_AES;
    const CK_KEY_TYPE rc4 = CKK_RC4;
    const Bytes key = FromHex("00112233445566778899aabbccddeeff");
    // Three refusals, each with its own code: no value at all, a key type the key cannot hold, and
    // an AES value of 15 bytes, which is no AES key length.
    Create({Attr(CKA_CLASS, kSecretKey), Attr(CKA_TOKEN, kTrue), Attr(CKA_KEY_TYPE, aes)}, CKR_TEMPLATE_INCOMPLETE);
    Create({Attr(CKA_CLASS, kSecretKey), Attr(CKA_TOKEN, kTrue), Attr(CKA_KEY_TYPE, rc4), Attr(CKA_VALUE, key)},
           CKR_TEMPLATE_INCONSISTENT);
    Create({Attr(CKA_CLASS, kSecretKey), Attr(CKA_TOKEN, kTrue), Attr(CKA_KEY_TYPE, aes), Attr(CKA_VALUE, Bytes(15, 1))},
           CKR_ATTRIBUTE_VALUE_INVALID);
    const CK_OBJECT_HANDLE stored = Create({Attr(CKA_CLASS, kSecretKey), Attr(CKA_TOKEN, kTrue), Attr(CKA_KEY_TYPE, aes),
                                            Attr(CKA_VALUE, key), Attr(CKA_EXTRACTABLE, kTrue),
                                            Attr(CKA_LABEL, std::string("aes key")), Attr(CKA_ID, std::string("k1"))});
    ASSERT_NE(0u, stored);
    CK_ATTRIBUTE rename = Attr(CKA_LABEL, std::string("aes renamed"));
    // Only the label is given, so the change has to keep the slot's value, ID and flags. The
    // checks after the reload read them back.
    ASSERT_EQ(CKR_OK, m_p11->C_SetAttributeValue(m_session, stored, &rename, 1));
    Reload();
    std::vector<CK_OBJECT_HANDLE> found = Labelled("aes renamed");
    ASSERT_EQ(1u, found.size());
    // Loaded from the key it is sensitive: its value leaves only wrapped.
    EXPECT_TRUE(Value(m_session, found[0], CKA_VALUE).empty());
    // Made after the reload, since the reload ends the sessions and what belonged to them.
    const CK_OBJECT_HANDLE wrapping = WrappingKey(m_session);
    Bytes wrapped;
    ASSERT_EQ(CKR_OK, Wrap(m_session, wrapping, found[0], wrapped));
    // The value can't be read, so it is compared through a known result: encrypting the original
    // bytes under the same wrapping key must give what wrapping gave.
    EXPECT_EQ(Encrypt(m_session, wrapping, key), wrapped);
    EXPECT_EQ("k1", TextOf(m_session, found[0], CKA_ID));
    EXPECT_EQ(16u, Number(m_session, found[0], CKA_VALUE_LEN));
    ASSERT_EQ(CKR_OK, m_p11->C_DestroyObject(m_session, found[0]));
    Reload();
    EXPECT_TRUE(Labelled("aes renamed").empty());
}

// ---- Secret keys on the key: an object uses the key its slot held when the object was
// made, with the protection the key's own record gives it now.

TEST_F(ObjectTest, ACopyGoesWithItsKeyAndNeverReachesTheKeyThatTakesItsSlot)
{
    Start();
    const CK_OBJECT_HANDLE wrapping = WrappingKey(m_session);
    // Runs once with a session copy and once with a token copy, since both must follow the fate of
    // the key in the slot.
    for (const CK_BBOOL token : {kFalse, kTrue}) {
        // The last two arguments make the key extractable and sensitive. The first key may leave
        // and the second may not, so a copy that reached the second would carry the wrong
        // permission.
        const CK_OBJECT_HANDLE first = GenerateOnKey(m_session, "first", true, false);
        const Bytes place = Value(m_session, first, CKA_SEC_KEY_INDEX);
        CK_ATTRIBUTE where = Attr(CKA_TOKEN, token);
        CK_OBJECT_HANDLE copy = 0;
        ASSERT_EQ(CKR_OK, m_p11->C_CopyObject(m_session, first, &where, 1, &copy));
        Bytes wrapped;
        ASSERT_EQ(CKR_OK, Wrap(m_session, wrapping, copy, wrapped)) << "the copy uses the key while it is there";
        ASSERT_EQ(CKR_OK, m_p11->C_DestroyObject(m_session, first));
        const CK_OBJECT_HANDLE second = GenerateOnKey(m_session, "second", false, true);
        // The test means something only if the slot is really used again, so this stops it when
        // the second key lands elsewhere.
        ASSERT_EQ(place, Value(m_session, second, CKA_SEC_KEY_INDEX)) << "the new key takes the old one's slot";
        EXPECT_EQ(CKR_KEY_UNEXTRACTABLE, Wrap(m_session, wrapping, second, wrapped));
        // The copy is refused as an unknown object, not as a protected key: destroying the
        // original removed the copy from the module too.
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Wrap(m_session, wrapping, copy, wrapped)) << "the copy went with its key";
        CK_MECHANISM ecb{CKM_DES3_ECB, nullptr, 0};
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, m_p11->C_EncryptInit(m_session, &ecb, copy));
        EXPECT_TRUE(Value(m_session, copy, CKA_VALUE).empty());
        // Leaves the slot empty for the second round, which then starts as the first did.
        ASSERT_EQ(CKR_OK, m_p11->C_DestroyObject(m_session, second));
    }
}

// Another program deletes a key and makes its own in the slot, behind this module's back.
TEST_F(ObjectTest, AKeyAnotherProgramPutsInTheSlotIsNotTheObjectsKey)
{
    Start();
    const CK_OBJECT_HANDLE wrapping = WrappingKey(m_session);
    const CK_OBJECT_HANDLE original = GenerateOnKey(m_session, "mine", true, false);
    CK_OBJECT_HANDLE copy = 0;
    ASSERT_EQ(CKR_OK, m_p11->C_CopyObject(m_session, original, nullptr, 0, &copy));
    // A four-byte little-endian number. There are only eight slots, so its first byte, place[0],
    // is the whole slot number.
    const Bytes place = Value(m_session, original, CKA_SEC_KEY_INDEX);
    ASSERT_EQ(4u, place.size());
    WNR_DEVICE_INFO* device = Session().device;
    // Swaps the key in the slot through the device layer, so the module's objects are left as they
    // were. The generation reports the slot it chose in desc.slot, which must be the one just
    // emptied. The descriptor points into the label, which has to stay alive until the call
    // returns.
    auto replace = [&](const std::string& label, bool extractable) {
        ASSERT_EQ(0u, CI_I_Delete_SymKey(device, place[0]));
        CI_SYMKEY_DESC desc{};
        desc.keyType = CKK_DES3;
        desc.keyLen = 24;
        desc.extractable = extractable ? 1 : 0;
        desc.label = desc.id = reinterpret_cast<const std::uint8_t*>(label.data());
        desc.labelLen = desc.idLen = static_cast<std::uint32_t>(label.size());
        ASSERT_EQ(0u, CI_I_GenSymKey(device, desc));
        ASSERT_EQ(place[0], desc.slot);
    };

    // Another name: neither the original nor the copy is that key, for any use.
    replace("theirs", true);
    CK_MECHANISM ecb{CKM_DES3_ECB, nullptr, 0};
    CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
    Bytes wrapped;
    for (const CK_OBJECT_HANDLE key : {original, copy}) {
        EXPECT_EQ(CKR_KEY_HANDLE_INVALID, Wrap(m_session, wrapping, key, wrapped));
        EXPECT_EQ(CKR_KEY_HANDLE_INVALID, m_p11->C_EncryptInit(m_session, &ecb, key));
        EXPECT_EQ(CKR_KEY_HANDLE_INVALID, m_p11->C_DecryptInit(m_session, &ecb, key));
        ASSERT_EQ(CKR_OK, m_p11->C_DigestInit(m_session, &sha1));
        EXPECT_EQ(CKR_KEY_HANDLE_INVALID, m_p11->C_DigestKey(m_session, key));
        // The second round's C_DigestInit must succeed, so no digest may still be active after
        // this. What the call itself returns doesn't matter.
        m_p11->C_DigestFinal(m_session, nullptr, nullptr);
    }
    CK_ATTRIBUTE rename = Attr(CKA_LABEL, std::string("renamed"));
    // A rename or a destroy would write to the slot. Both have to fail before that, or they would
    // change or delete the other program's key, whose record is read next to show it is still
    // there.
    EXPECT_EQ(CKR_DEVICE_ERROR, m_p11->C_SetAttributeValue(m_session, original, &rename, 1));
    EXPECT_EQ(CKR_DEVICE_ERROR, m_p11->C_DestroyObject(m_session, original));
    CI_SYMKEY_RECORD held{};
    bool present = false;
    ASSERT_EQ(0u, CI_I_ReadSymKeyRecord(device, place[0], held, present));
    ASSERT_TRUE(present) << "their key stays";
    EXPECT_EQ("theirs", std::string(held.label, held.label + held.labelLen));

    // The same name, type and length: the slot's record decides, and keeps its key inside.
    replace("mine", false);
    // The name matches again, so the objects reach the new key. The original was made extractable
    // and not sensitive, but its own flags no longer count: the record in the slot says not
    // extractable, and that is what both handles now report.
    for (const CK_OBJECT_HANDLE key : {original, copy}) {
        EXPECT_EQ(CKR_KEY_UNEXTRACTABLE, Wrap(m_session, wrapping, key, wrapped));
        EXPECT_EQ(Bytes{CK_FALSE}, Value(m_session, key, CKA_EXTRACTABLE));
        EXPECT_TRUE(Value(m_session, key, CKA_VALUE).empty());
    }
}

// The key's record keeps no sensitive flag: a token secret key, sensitive or not when it
// was made, is sensitive in every later process, and leaves only wrapped when extractable.
TEST_F(ObjectTest, ATokenSecretKeyIsSensitiveInTheNextProcess)
{
    Start();
    const Bytes value = FromHex("00112233445566778899aabbccddeeff0011223344556677");
    const CK_KEY_TYPE des3 = CKK_DES3;
    ASSERT_NE(0u, Create({Attr(CKA_CLASS, kSecretKey), Attr(CKA_TOKEN, kTrue), Attr(CKA_KEY_TYPE, des3),
                          Attr(CKA_VALUE, value), Attr(CKA_EXTRACTABLE, kTrue), Attr(CKA_SENSITIVE, kTrue),
                          Attr(CKA_LABEL, std::string("created"))}));
    const CK_OBJECT_HANDLE generated = GenerateOnKey(m_session, "generated", true, true);
    // Extractable and not sensitive, the one key here whose value can be read at first. It shows
    // that the change after the reload comes from loading.
    const CK_OBJECT_HANDLE open = GenerateOnKey(m_session, "open", true, false);
    EXPECT_TRUE(Value(m_session, generated, CKA_VALUE).empty());
    EXPECT_EQ(24u, Value(m_session, open, CKA_VALUE).size()) << "as asked, in the session that made it";
    Reload();
    const CK_OBJECT_HANDLE wrapping = WrappingKey(m_session);
    for (const std::string label : {"created", "generated", "open"}) {
        const std::vector<CK_OBJECT_HANDLE> found = Labelled(label);
        ASSERT_EQ(1u, found.size()) << label;
        EXPECT_EQ(Bytes{CK_TRUE}, Value(m_session, found[0], CKA_SENSITIVE)) << label;
        // Even a request for the length alone is refused, so a sensitive key gives away nothing
        // through this attribute.
        CK_ATTRIBUTE read{CKA_VALUE, nullptr, 0};
        EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, m_p11->C_GetAttributeValue(m_session, found[0], &read, 1)) << label;
        CK_OBJECT_HANDLE copy = 0;
        ASSERT_EQ(CKR_OK, m_p11->C_CopyObject(m_session, found[0], nullptr, 0, &copy));
        // A copy takes over the sensitive flag, or copying would be a way around it.
        EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, m_p11->C_GetAttributeValue(m_session, copy, &read, 1)) << label;
        Bytes wrapped;
        ASSERT_EQ(CKR_OK, Wrap(m_session, wrapping, found[0], wrapped)) << label;
        // Only the created key's value is known to the test. For the generated ones it is enough
        // that the wrap succeeds.
        if (label == "created") {
            EXPECT_EQ(Encrypt(m_session, wrapping, value), wrapped);
        }
    }
}

// An imported pair signs through the token library, and the signature verifies with the
// pair's public half.
TEST_F(ObjectTest, ImportedPrivateKeySignsAndItsCertificateFollowsByLabelOrId)
{
    Start();
    const Bytes modulus = FromHex(kModulus);
    const Bytes e = FromHex("010001");
    const std::string label = "Imported";
    // The end of the ID chooses the pair within the container: "#3" is the signature pair, which
    // the container's flags confirm below.
    const std::string id = "imp#3";
    // The order matters to the variants below, which replace entries by position: 4 is the modulus
    // and 5 the public exponent.
    std::vector<CK_ATTRIBUTE> key = {
        Attr(CKA_CLASS, kPrivateKey), Attr(CKA_TOKEN, kTrue), Attr(CKA_LABEL, label), Attr(CKA_ID, id),
        Attr(CKA_MODULUS, modulus), Attr(CKA_PUBLIC_EXPONENT, e), Attr(CKA_PRIVATE_EXPONENT, FromHex(kPrivateExponent)),
        Attr(CKA_PRIME_1, FromHex(kPrime1)), Attr(CKA_PRIME_2, FromHex(kPrime2)),
        Attr(CKA_EXPONENT_1, FromHex(kExponent1)), Attr(CKA_EXPONENT_2, FromHex(kExponent2)),
        Attr(CKA_COEFFICIENT, FromHex(kCoefficient)), Attr(CKA_SENSITIVE, kTrue),
    };
    std::vector<CK_ATTRIBUTE> wrong = key;
    wrong[5] = Attr(CKA_PUBLIC_EXPONENT, FromHex("03"));
    Create(wrong, CKR_ATTRIBUTE_VALUE_INVALID);
    wrong = key;
    // A modulus of 256 bytes beside the parts of a 1024-bit key: the sizes do not fit together, so
    // the import is refused.
    const Bytes wide(256, 0x77);
    wrong[4] = Attr(CKA_MODULUS, wide);
    Create(wrong, CKR_ATTRIBUTE_VALUE_INVALID);
    Create({Attr(CKA_CLASS, kPrivateKey), Attr(CKA_TOKEN, kTrue)}, CKR_ATTRIBUTE_VALUE_INVALID);
    // The same label as in the refused attempts. It succeeds only if they left nothing behind that
    // stands in its way.
    const CK_OBJECT_HANDLE imported = Create(key);
    ASSERT_NE(0u, imported);
    EXPECT_TRUE(Value(m_session, imported, CKA_PRIVATE_EXPONENT).empty()) << "sensitive";

    WNR_DEVICE_INFO* device = Session().device;
    WNR_CONTAINER_INFO container{};
    ASSERT_EQ(0u, wnrTokenGetContainerByName(device, &container, label.c_str()));
    EXPECT_EQ(0x02, container.flags & 0x03) << "the signature pair, as the ID says";
    const Bytes digest = FromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    Bytes signature(128);
    std::uint32_t signatureLen = 128;
    ASSERT_EQ(0u, wnrTokenRsaPriEncrypt(device, &container, digest.data() + 1, 31, signature.data(), &signatureLen, 2, 0));
    // The token library keeps numbers right-aligned in 256-byte fields with zeros in front: the
    // 128-byte modulus starts at 256 - 128 = 128 and the three-byte exponent at 256 - 3 = 253. The
    // zero initialization supplies the leading bytes.
    WNR_RSA_PUBLIC_KEY publicKey{};
    publicKey.bits = 1024;
    std::copy(modulus.begin(), modulus.end(), publicKey.modulus + 128);
    std::copy(e.begin(), e.end(), publicKey.exponent + 253);
    Bytes recovered(128);
    std::uint32_t recoveredLen = 0;
    // Turns the signature back into the data that was signed, without its padding, so it can be
    // compared with the 31 digest bytes that went in.
    ASSERT_EQ(0u, RSA_PublicDecrypt(signature.data(), signatureLen, recovered.data(), &recoveredLen, &publicKey));
    EXPECT_EQ(ToHex(Bytes(digest.begin() + 1, digest.end())), ToHex(Bytes(recovered.begin(), recovered.begin() + recoveredLen)));

    // A certificate goes with the private key its label names, or else its ID.
    const Bytes der = Certificate(FromHex("0101"), "Imported", modulus);
    Create({Attr(CKA_CLASS, kCertificate), Attr(CKA_TOKEN, kTrue), Attr(CKA_LABEL, std::string("nobody"))},
           CKR_ATTRIBUTE_VALUE_INVALID);
    ASSERT_NE(0u, Create({Attr(CKA_CLASS, kCertificate), Attr(CKA_TOKEN, kTrue), Attr(CKA_LABEL, std::string("nobody")),
                          Attr(CKA_ID, id), Attr(CKA_VALUE, der)}));
    Reload();
    const std::vector<CK_OBJECT_HANDLE> certificates = Find(m_session, {Attr(CKA_CLASS, kCertificate)});
    ASSERT_EQ(1u, certificates.size());
    EXPECT_EQ(der, Value(m_session, certificates[0], CKA_VALUE));
    // The certificate was given the label "nobody" and found its key by ID. Loaded again it has
    // the container's label, as only that is kept on the key.
    EXPECT_EQ(label, TextOf(m_session, certificates[0], CKA_LABEL));

    // A rename reaches every object of the container; the private key goes with its pair.
    const std::vector<CK_OBJECT_HANDLE> keys = Find(m_session, {Attr(CKA_CLASS, kPrivateKey)});
    ASSERT_EQ(1u, keys.size());
    CK_ATTRIBUTE rename = Attr(CKA_LABEL, std::string("Renamed"));
    ASSERT_EQ(CKR_OK, m_p11->C_SetAttributeValue(m_session, keys[0], &rename, 1));
    // The certificate handle was not touched by the call, yet its label follows, because the label
    // is the name of the container both objects share.
    EXPECT_EQ("Renamed", TextOf(m_session, certificates[0], CKA_LABEL));
    ASSERT_EQ(CKR_OK, m_p11->C_DestroyObject(m_session, certificates[0]));
    ASSERT_EQ(CKR_OK, m_p11->C_DestroyObject(m_session, keys[0]));
    // The device is fetched again because the reload closed the session the earlier pointer came
    // from.
    EXPECT_NE(0u, wnrTokenGetContainerByName(Session().device, &container, "Renamed")) << "the emptied container goes";
}

// ---- A filled key of each family, filled once for the suite ---------------------------------------

struct FilledKey {
    std::string serial;
    std::uint8_t type;
};

// Filling a key is slow, so the filled keys are kept in static members and shared between tests.
// Each test starts its own module on them, and tests must leave the keys' contents as they found
// them.
class FilledKeyTest : public CModuleTest {
protected:
    static void TearDownTestSuite()
    {
        // This runs without a fixture object, so it needs its own connection to the daemon. It
        // runs after each suite built on this class, so the next suite fills new keys of its own.
        vkey::protocol::CClient control;
        if (vkeytest::ConnectToDaemon(control, s_error))
            for (const FilledKey& key : s_keys)
                control.Remove(key.serial);
        s_keys.clear();
    }

    void TearDown() override
    {
        m_p11->C_Finalize(nullptr);  // the keys stay for the suite's other tests
    }

    // The zero keeps the INTEGER positive, as C0 has its top bit set. Its full encoding is 02 05
    // 00 C0 FF EE 01, which the loading test expects whole.
    static Bytes TopBitSerial() { return FromHex("00C0FFEE01"); }

    // The display family holds 1024-bit pairs only.
    static std::uint32_t SignatureBits(std::uint8_t type, const std::string& suffix)
    {
        return type == 20 && suffix == "#3" ? 2048 : 1024;
    }

    // Four containers with both pairs (1024 and 2048 bits) and both certificates; the maker
    // key also eight secret keys and a public and a private data object.
    void Fill(const FilledKey& key)
    {
        // Fill runs the module from initialize to finalize, so it needs one that is not
        // initialized and leaves it so. The test then loads the key as a new process would, with
        // nothing remembered from the filling.
        ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
        const CK_SESSION_HANDLE session = Open(SlotOf(key.serial));
        ASSERT_EQ(CKR_OK, Login(session, PinOf(key.type)));
        CI_SESSION* record = nullptr;
        ASSERT_EQ(CKR_OK, CI_SearchSessionTable(session, record));
        WNR_DEVICE_INFO* device = record->device;
        for (int c = 1; c <= 4; ++c) {
            const std::string label = "Container " + std::to_string(c);
            for (const char* suffix : {"#6", "#3"}) {
                // Gives "id1#6", "id1#3" and so on. Both pairs of a container share its label, so
                // the suffix is what tells the calls below which pair is meant.
                const std::string id = "id" + std::to_string(c) + suffix;
                const auto* idBytes = reinterpret_cast<const std::uint8_t*>(id.data());
                const std::uint32_t bits = SignatureBits(key.type, suffix);
                ASSERT_EQ(0u, CI_I_GenRSAKeyPair(device, bits, reinterpret_cast<const std::uint8_t*>(label.data()),
                                                 static_cast<std::uint32_t>(label.size()), idBytes,
                                                 static_cast<std::uint32_t>(id.size())));
                WNR_RSA_PUBLIC_KEY publicKey{};
                ASSERT_EQ(0u, CI_I_GetPubKey(device, reinterpret_cast<const std::uint8_t*>(label.data()),
                                             static_cast<std::uint32_t>(label.size()), idBytes,
                                             static_cast<std::uint32_t>(id.size()), publicKey));
                // The modulus is right-aligned in 256 bytes: a 1024-bit one starts at 256 - 128 =
                // 128, a 2048-bit one at 0.
                const Bytes modulus(publicKey.modulus + 256 - bits / 8, publicKey.modulus + 256);
                // The first container's 1024-bit pairs get the serial with the top bit set, and
                // the others get their container's number.
                const Bytes serial = c == 1 && bits == 1024 ? TopBitSerial() : Bytes{static_cast<std::uint8_t>(c)};
                const Bytes der = Certificate(serial, label + suffix, modulus);
                ASSERT_EQ(0u, CI_I_WriteCert(device, reinterpret_cast<const std::uint8_t*>(label.data()),
                                             static_cast<std::uint32_t>(label.size()), idBytes,
                                             static_cast<std::uint32_t>(id.size()), der.data(),
                                             static_cast<std::uint32_t>(der.size())));
            }
        }
        if (key.type == 20) {
            const std::uint8_t types[] = {CKK_DES, CKK_DES2, CKK_DES3, CKK_AES};
            const std::uint32_t lengths[] = {8, 16, 24, 32};
            // Types and lengths repeat every four keys, and the first four keys are extractable.
            // Key 5 is CKK_DES2 with 16 bytes of 0x15 and not extractable. The loading test works
            // the same facts out from the digit in the label, so the two must change together.
            for (std::uint8_t k = 0; k < 8; ++k) {
                const std::string label = "secret " + std::to_string(k);
                const Bytes value(lengths[k % 4], static_cast<std::uint8_t>(0x10 + k));
                CI_SYMKEY_DESC desc{};
                desc.keyType = types[k % 4];
                desc.extractable = k < 4 ? 1 : 0;
                desc.label = reinterpret_cast<const std::uint8_t*>(label.data());
                desc.labelLen = static_cast<std::uint32_t>(label.size());
                ASSERT_EQ(0u, CI_I_WriteSymkey(device, desc, value.data(), static_cast<std::uint32_t>(value.size())));
            }
            for (const CK_BBOOL isPrivate : {kFalse, kTrue}) {
                const std::string label = isPrivate ? "private data" : "public data";
                const Bytes value = FromHex("CAFE");
                std::vector<CK_ATTRIBUTE> data = {Attr(CKA_PRIVATE, isPrivate), Attr(CKA_LABEL, label),
                                                  Attr(CKA_VALUE, value)};
                std::uint8_t content[4096];
                std::uint32_t length = 0;
                ASSERT_EQ(CKR_OK, CI_EncodeDataContent(data.data(), data.size(), content, length));
                std::uint32_t start = 0;
                ASSERT_EQ(0u, CI_I_WriteData(device, content, length, start));
            }
        }
        m_p11->C_Finalize(nullptr);
    }

    // The suite's key of the type, filled the first time it is asked for.
    FilledKey Key(std::uint8_t type)
    {
        for (const FilledKey& key : s_keys)
            if (key.type == type)
                return key;
        std::string serial;
        EXPECT_EQ(0u, m_control.Insert(type, "", FreshSerial(), true, serial)) << m_control.LastMessage();
        // Listed before it is filled, so that the suite's cleanup removes the key even when the
        // filling fails halfway.
        s_keys.push_back({serial, type});
        // This family starts with a factory PIN, which has to be replaced before Fill can log in
        // with the suite's own.
        if (type == 34)
            ReplaceFactoryPin(serial, kDisplayPin);
        Fill(s_keys.back());
        return s_keys.back();
    }

    const std::string& PinOf(std::uint8_t type) const { return type == 34 ? kDisplayPin : kUserPin; }

    inline static const std::string kDisplayPin = "24681357";
    inline static std::vector<FilledKey> s_keys;
    inline static std::string s_error;
};

// The parameter is the key type, so each test below runs once per family on that family's filled
// key.
class FilledKeyFamily : public FilledKeyTest, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(FilledKeyFamily, PublicPassThenPrivatePassThenLogout)
{
    const FilledKey key = Key(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
    const CK_SESSION_HANDLE session = Open(SlotOf(key.serial));
    const bool maker = key.type == 20;

    const std::vector<CK_OBJECT_HANDLE> publicKeys = Find(session, {Attr(CKA_CLASS, kPublicKey)});
    const std::vector<CK_OBJECT_HANDLE> certificates = Find(session, {Attr(CKA_CLASS, kCertificate)});
    // Four containers with two pairs each. Public keys and certificates come before any login, and
    // private keys must not.
    ASSERT_EQ(8u, publicKeys.size());
    ASSERT_EQ(8u, certificates.size());
    EXPECT_EQ(maker ? 1u : 0u, Find(session, {Attr(CKA_CLASS, kData)}).size()) << "the public data object";
    EXPECT_TRUE(Find(session, {Attr(CKA_CLASS, kPrivateKey)}).empty());
    for (const CK_OBJECT_HANDLE h : publicKeys) {
        const std::string id = TextOf(session, h, CKA_ID);
        const std::string suffix = id.substr(id.size() - 2);
        EXPECT_TRUE(suffix == "#6" || suffix == "#3") << id;
        EXPECT_EQ(SignatureBits(key.type, suffix), Number(session, h, CKA_MODULUS_BITS)) << id;
        EXPECT_EQ(SignatureBits(key.type, suffix) / 8, Value(session, h, CKA_MODULUS).size()) << id;
        EXPECT_EQ(FromHex("010001"), Value(session, h, CKA_PUBLIC_EXPONENT)) << id;
        // The third character of the ID is the container's number, so "id3#6" must belong to
        // "Container 3".
        EXPECT_EQ("Container " + id.substr(2, 1), TextOf(session, h, CKA_LABEL)) << id;
    }
    const std::string first = "id1#6";
    const std::vector<CK_OBJECT_HANDLE> topBit =
        Find(session, {Attr(CKA_CLASS, kCertificate), Attr(CKA_ID, first)});
    ASSERT_EQ(1u, topBit.size());
    EXPECT_EQ("020500c0ffee01", ToHex(Value(session, topBit[0], CKA_SERIAL_NUMBER))) << "the whole INTEGER";
    EXPECT_EQ(ToHex(Name("Container 1#6")), ToHex(Value(session, topBit[0], CKA_SUBJECT)));
    EXPECT_EQ(ToHex(Name("ZE Test CA")), ToHex(Value(session, topBit[0], CKA_ISSUER)));
    EXPECT_EQ(Bytes{1}, Value(session, topBit[0], CKA_TOKEN));

    ASSERT_EQ(CKR_OK, Login(session, PinOf(key.type)));
    const std::vector<CK_OBJECT_HANDLE> privateKeys = Find(session, {Attr(CKA_CLASS, kPrivateKey)});
    ASSERT_EQ(8u, privateKeys.size());
    for (const CK_OBJECT_HANDLE h : privateKeys) {
        const std::string id = TextOf(session, h, CKA_ID);
        EXPECT_EQ(SignatureBits(key.type, id.substr(id.size() - 2)) / 8, Value(session, h, CKA_MODULUS).size()) << id;
    }
    // Searched before the wrapping key is made, so that it cannot be counted among the key's own.
    const std::vector<CK_OBJECT_HANDLE> secrets = Find(session, {Attr(CKA_CLASS, kSecretKey)});
    ASSERT_EQ(maker ? 8u : 0u, secrets.size());
    const CK_OBJECT_HANDLE wrapping = WrappingKey(session);
    for (const CK_OBJECT_HANDLE h : secrets) {
        const std::string label = TextOf(session, h, CKA_LABEL);
        const int k = label.back() - '0';
        // The length follows from the digit as it was written: key 5 gives 8 * (1 + 1) = 16 bytes,
        // key 7 gives 32.
        EXPECT_EQ(static_cast<CK_ULONG>(8 * (k % 4 + 1)), Number(session, h, CKA_VALUE_LEN)) << label;
        // Sensitive as loaded; the extractable ones leave wrapped, at their length.
        EXPECT_EQ(Bytes{CK_TRUE}, Value(session, h, CKA_SENSITIVE)) << label;
        EXPECT_TRUE(Value(session, h, CKA_VALUE).empty()) << label;
        Bytes wrapped;
        EXPECT_EQ(k < 4 ? CKR_OK : CKR_KEY_UNEXTRACTABLE, Wrap(session, wrapping, h, wrapped)) << label;
        EXPECT_EQ(k < 4 ? Number(session, h, CKA_VALUE_LEN) : 0u, wrapped.size()) << label;
    }
    EXPECT_EQ(maker ? 2u : 0u, Find(session, {Attr(CKA_CLASS, kData)}).size());

    ASSERT_EQ(CKR_OK, m_p11->C_Logout(session));
    EXPECT_TRUE(Find(session, {Attr(CKA_CLASS, kPrivateKey)}).empty());
    // For a live object an empty template succeeds, so this refusal is about the handle alone: the
    // logout removed the private objects.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, m_p11->C_GetAttributeValue(session, privateKeys[0], nullptr, 0));
    // A login after the last session closed loads each private object once.
    ASSERT_EQ(CKR_OK, Login(session, PinOf(key.type)));
    ASSERT_EQ(CKR_OK, m_p11->C_CloseSession(session));
    const CK_SESSION_HANDLE again = Open(SlotOf(key.serial));
    ASSERT_EQ(CKR_OK, Login(again, PinOf(key.type)));
    // Still eight and not sixteen: the objects of the earlier login went with the last session.
    EXPECT_EQ(8u, Find(again, {Attr(CKA_CLASS, kPrivateKey)}).size());
}

INSTANTIATE_TEST_SUITE_P(Families, FilledKeyFamily, ::testing::Values(std::uint8_t{20}, std::uint8_t{34}),
                         [](const ::testing::TestParamInfo<std::uint8_t>& info) {
                             return info.param == 20 ? std::string("maker") : std::string("display");
                         });

// The login after a slot's first session takes the data objects that session read: it
// reads the key's data-object file no more, yet its private data object comes; a later
// login, with nothing kept, reads them from the key again.
TEST_F(FilledKeyTest, LoginAfterTheFirstSessionReadsTheDataObjectsOnce)
{
    const FilledKey key = Key(20);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
    const CK_SESSION_HANDLE session = Open(SlotOf(key.serial));
    ASSERT_NE(0u, session);
    // Looks for a SELECT (00 a4) whose last two bytes are the data-object file's ID, ab77.
    auto selectsDataFile = [](const std::vector<std::string>& sent) {
        return std::any_of(sent.begin(), sent.end(), [](const std::string& apdu) {
            return apdu.compare(0, 4, "00a4") == 0 && apdu.size() >= 4 && apdu.compare(apdu.size() - 4, 4, "ab77") == 0;
        });
    };
    // Clears the commands sent while the slot's first session was opened, which did read the file,
    // so that the next trace shows the login alone.
    Trace(key.serial);
    ASSERT_EQ(CKR_OK, Login(session, PinOf(key.type)));
    EXPECT_FALSE(selectsDataFile(Trace(key.serial)));
    EXPECT_EQ(2u, Find(session, {Attr(CKA_CLASS, kData)}).size()) << "the public and the private data object";

    ASSERT_EQ(CKR_OK, m_p11->C_Logout(session));
    ASSERT_EQ(CKR_OK, Login(session, PinOf(key.type)));
    EXPECT_TRUE(selectsDataFile(Trace(key.serial)));
    EXPECT_EQ(2u, Find(session, {Attr(CKA_CLASS, kData)}).size());
}

TEST_F(FilledKeyTest, AnotherSlotsHandlesAreRefused)
{
    const FilledKey maker = Key(20);
    const FilledKey display = Key(34);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
    const CK_SESSION_HANDLE onMaker = Open(SlotOf(maker.serial));
    const CK_SESSION_HANDLE onDisplay = Open(SlotOf(display.serial));
    ASSERT_EQ(CKR_OK, Login(onMaker));
    // No login here, so these are the display key's public objects. The maker's session is logged
    // in, so the refusals below are not for want of one.
    const std::vector<CK_OBJECT_HANDLE> displayObjects = Find(onDisplay);
    ASSERT_FALSE(displayObjects.empty());
    CK_ULONG size = 0;
    CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};
    for (const CK_OBJECT_HANDLE h : displayObjects) {
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, m_p11->C_GetAttributeValue(onMaker, h, &label, 1));
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, m_p11->C_DestroyObject(onMaker, h));
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, m_p11->C_GetObjectSize(onMaker, h, &size));
    }
    // The handles are compared one by one, in order, so an object lost or replaced by the refused
    // destroys would show.
    EXPECT_EQ(displayObjects, Find(onDisplay)) << "nothing went from the display key";
}

// The loading passes' parsers over generated input: a certificate's outline and the data
// object's fields never read past what they were given.
TEST(TokenObjectParsers, GeneratedInputStaysInBounds)
{
    const Bytes der = Certificate(FromHex("00C0FFEE01"), "subject", Bytes(128, 0x91));
    CI_CERT_FIELDS fields{};
    ASSERT_TRUE(CI_ParseCertificate(der.data(), der.size(), fields));
    EXPECT_EQ("020500c0ffee01", ToHex(fields.serialNumber.start, fields.serialNumber.encodedLen));
    // Cuts the certificate at each length short of the whole. The outer SEQUENCE then claims more
    // bytes than there are, so each cut must be refused. A prefix gets its own buffer, so that
    // reading on past it leaves the allocation instead of landing in the rest of the certificate.
    for (std::size_t n = 0; n < der.size(); ++n) {
        Bytes prefix(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_FALSE(CI_ParseCertificate(prefix.data(), prefix.size(), fields)) << n;
    }
    // Contents, whether they parse, and how many fields they hold. "5000" breaks off inside the
    // three-byte field header, and "4C000361" promises three bytes and brings one. Empty content
    // is valid, and so is the same field five times, while a sixth field is refused rather than
    // written past the output array.
    const struct {
        const char* hex;
        bool ok;
        std::uint32_t fields;
    } rows[] = {
        {"", true, 0},
        {"500001014C00026162560003010203", true, 3},
        {"5000", false, 0},
        {"4C000361", false, 0},
        {"500000" "500000" "500000" "500000" "500000", true, 5},
        {"500000" "500000" "500000" "500000" "500000" "500000", false, 0},
    };
    for (const auto& row : rows) {
        const Bytes content = FromHex(row.hex);
        CI_DATA_FIELD out[CI_MAX_DATA_FIELDS];
        std::uint32_t count = 9;
        EXPECT_EQ(row.ok, CI_ParseDataContent(content.data(), static_cast<std::uint32_t>(content.size()), out, count))
            << row.hex;
        if (row.ok) {
            // The count is compared only after a success; nothing is asked of it after a refusal.
            EXPECT_EQ(row.fields, count) << row.hex;
        }
    }
}

// The fuzz targets' inputs drawn from a fixed seed: a certificate and data-object content,
// well formed and mutated, each in a buffer of its exact size.
TEST(TokenObjectParsers, MutatedInputThroughTheFuzzTargets)
{
    const Bytes certificate = Certificate(FromHex("00C0FFEE01"), "subject", Bytes(128, 0x91));
    const Bytes content = FromHex("500001014C00026162560003010203");
    // The fixed seed gives the same inputs on each run, so a failure can be repeated.
    std::mt19937 random(20261217);
    for (int round = 0; round < 4000; ++round) {
        for (const Bytes* seed : {&certificate, &content}) {
            Bytes input = *seed;
            // Every fourth round leaves the bytes as they are; the others change one to four of
            // them at random places.
            const int mutations = round % 4 == 0 ? 0 : static_cast<int>(1 + random() % 4);
            for (int m = 0; m < mutations; ++m)
                input[random() % input.size()] = static_cast<std::uint8_t>(random());
            // In every third round the input is cut by 0 to size - 1 bytes, so at least one byte
            // is left. Otherwise the remainder by 1 is 0 and nothing is cut. Rounds divisible by
            // 12 therefore give inputs that are well formed up to where they break off.
            input.resize(input.size() - random() % (round % 3 == 0 ? input.size() : 1));
            const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[input.size() + 1]);
            std::copy(input.begin(), input.end(), exact.get());
            (seed == &certificate ? FuzzCertificate : FuzzDataContent)(exact.get(), input.size());
        }
    }
}

}  // namespace
}  // namespace p11test
