// The card-command calls of the shipped library (its exports only) against the virtual
// key, natively and under Wine, for HID keys (or, built with ZEUK_CARD_KEYS_MASS_STORAGE,
// for mass-storage keys of both families): containers in the slot file, PINs with their
// try counters running down to blocked and back through the SO PIN, the security state
// they open on a private-key file, the enciphered PIN commands as the key's trace shows
// them on the wire, what the key says about itself, random bytes, the label and
// configuration file, and a run log that never holds a PIN.
#include "token_test_support.h"
#include "vkey_card_fixture.h"
#include "wnr_token.h"

#include "common/test_data.h"
#include "vkey/protocol/vkey_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace proto = vkey::protocol;
using tokentest::Bytes;
using testdata::FromHex;
using testdata::ToHex;

const std::string kDefaultPin = "50936042";

Bytes B(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// A PIN in its command field, padded with FF.
Bytes Field(const std::string& pin, std::size_t size)
{
    Bytes f = B(pin);
    f.resize(size, 0xFF);
    return f;
}

class CardKeys : public tokentest::CVkeyCardTest {
protected:
    // Connected with the PKI DF selected and no PIN verified, on the wire's trace.
    WNR_DEVICE_INFO Key(const std::string& serial = "") { return CVkeyCardTest::Key(false, serial); }
    std::vector<Bytes> Trace(bool clear = false) { return TraceBytes(clear); }

    bool Maker() const { return GetParam().type != WNR_DEVICE_TYPE_MASS_DISPLAY; }
    std::size_t UserField() const { return Maker() ? 16 : 64; }

    WNR_STATUS Verify(WNR_DEVICE_INFO& key, const std::string& pin, std::uint8_t* tries = nullptr)
    {
        return wnrTokenVerifyUserPin(&key, reinterpret_cast<const std::uint8_t*>(pin.data()),
                                     static_cast<std::uint32_t>(pin.size()), tries);
    }
    WNR_STATUS VerifySo(WNR_DEVICE_INFO& key, const std::string& pin, std::uint8_t* tries = nullptr)
    {
        return wnrTokenVerifySoPin(&key, reinterpret_cast<const std::uint8_t*>(pin.data()),
                                   static_cast<std::uint32_t>(pin.size()), tries);
    }
    WNR_STATUS ChangeUser(WNR_DEVICE_INFO& key, const std::string& from, const std::string& to)
    {
        std::uint8_t tries = 0;
        return wnrTokenModifyUserPin(&key, reinterpret_cast<const std::uint8_t*>(from.data()),
                                     static_cast<std::uint32_t>(from.size()),
                                     reinterpret_cast<const std::uint8_t*>(to.data()),
                                     static_cast<std::uint32_t>(to.size()), &tries);
    }
    WNR_STATUS Unlock(WNR_DEVICE_INFO& key, const std::string& so, const std::string& user)
    {
        return wnrTokenUnlockUserPin(&key, reinterpret_cast<const std::uint8_t*>(so.data()),
                                     static_cast<std::uint32_t>(so.size()),
                                     reinterpret_cast<const std::uint8_t*>(user.data()),
                                     static_cast<std::uint32_t>(user.size()));
    }

    std::vector<WNR_CONTAINER_INFO> List(WNR_DEVICE_INFO& key)
    {
        std::vector<WNR_CONTAINER_INFO> records(4);
        std::uint32_t count = 4;
        EXPECT_EQ(WNR_OK, wnrTokenListContainers(&key, records.data(), &count));
        records.resize(count);
        return records;
    }

    WNR_STATUS New(WNR_DEVICE_INFO& key, const std::string& name, WNR_CONTAINER_INFO* out = nullptr)
    {
        WNR_CONTAINER_INFO c;
        std::memset(&c, 0, sizeof c);
        std::memcpy(c.name, name.data(), name.size());
        c.id[0] = 0x42;
        const WNR_STATUS status = wnrTokenNewContainer(&key, &c);
        if (out != nullptr)
            *out = c;
        return status;
    }
};

TEST_P(CardKeys, ContainersInTheSlotFile)
{
    WNR_DEVICE_INFO key = Key();
    ASSERT_EQ(WNR_OK, wnrTokenSelectContainerInfoEF(&key));
    EXPECT_TRUE(List(key).empty());
    WNR_CONTAINER_INFO first;
    ASSERT_EQ(WNR_OK, New(key, "first", &first));
    EXPECT_EQ(0, first.index);
    const Bytes expectedIds = Maker() ? FromHex("AB11FF11CB01AB21FF21CB02") : FromHex("AB01AB02CB01AB03AB04CB02");
    EXPECT_EQ(ToHex(expectedIds), ToHex(Bytes(first.pubFid1, first.pubFid1 + 12)));
    EXPECT_EQ(WNR_NTE_EXISTS, New(key, "first"));
    ASSERT_EQ(WNR_OK, New(key, "second"));
    ASSERT_EQ(WNR_OK, New(key, std::string(125, 'n')));
    ASSERT_EQ(WNR_OK, New(key, "fourth"));
    EXPECT_EQ(WNR_ERROR_DISK_FULL, New(key, "fifth"));

    std::vector<WNR_CONTAINER_INFO> records(4);
    std::uint32_t count = 3;
    EXPECT_EQ(WNR_ERROR_MORE_DATA, wnrTokenListContainers(&key, records.data(), &count));
    EXPECT_EQ(3u, count);
    std::vector<WNR_CONTAINER_INFO> listed = List(key);
    ASSERT_EQ(4u, listed.size());
    std::string marked(125, 'n');
    marked[64] = '|';
    EXPECT_EQ(marked, std::string(listed[2].name));

    WNR_CONTAINER_INFO found;
    ASSERT_EQ(WNR_OK, wnrTokenGetContainerByName(&key, &found, "second"));
    EXPECT_EQ(1, found.index);
    ASSERT_EQ(WNR_OK, wnrTokenModifyContainerName(&key, &found, "renamed"));
    const Bytes id = FromHex("0A0B0C0D");
    ASSERT_EQ(WNR_OK, wnrTokenModifyContainerID(&key, &found, id.data(), 4));
    EXPECT_EQ(WNR_NTE_NOT_FOUND, wnrTokenGetContainerByName(&key, &found, "second"));
    ASSERT_EQ(WNR_OK, wnrTokenGetContainerByName(&key, &found, "renamed"));
    EXPECT_EQ(ToHex(id), ToHex(Bytes(found.id, found.id + 4)));

    ASSERT_EQ(WNR_OK, wnrTokenDeleteContainer(&key, &first));
    listed = List(key);
    ASSERT_EQ(3u, listed.size());
    EXPECT_EQ(1, listed[0].index);
    ASSERT_EQ(WNR_OK, New(key, "again", &first));
    EXPECT_EQ(0, first.index) << "the freed slot is taken again";
    ASSERT_EQ(WNR_OK, wnrTokenDeleteContainerCert(&key, &first, 1));
    ASSERT_EQ(WNR_OK, wnrTokenDeleteContainerKeyPair(&key, &first, 2));

    // What the key received for the last call: SELECT AB99, then the two slot writes (the
    // display key's session frames carry an Le of 00 with every command).
    const std::vector<Bytes> sent = Trace(true);
    const std::string le = Maker() ? "" : "00";
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ((Maker() ? "00a4000002ab99" : "00a4020002ab99") + le, ToHex(sent[sent.size() - 3]));
    EXPECT_EQ("00d600030100" + le, ToHex(sent[sent.size() - 2]));
    EXPECT_EQ("00d6010f0100" + le, ToHex(sent[sent.size() - 1]));
}

// The user PIN runs down to blocked; the SO PIN sets a new one; the SO PIN blocks too.
TEST_P(CardKeys, TryCountersRunDownToBlockedAndTheSoPinUnblocks)
{
    WNR_DEVICE_INFO key = Key();
    const int userTries = Maker() ? 10 : 3;
    std::uint8_t tries = 0xEE;
    for (int left = userTries - 1; left > 0; --left) {
        EXPECT_EQ(WNR_SCARD_W_WRONG_CHV, Verify(key, "000000", &tries));
        EXPECT_EQ(left, tries);
    }
    EXPECT_EQ(WNR_SCARD_W_CHV_BLOCKED, Verify(key, "000000", &tries));
    EXPECT_EQ(0, tries);
    tries = 0xEE;
    EXPECT_EQ(WNR_SCARD_W_CHV_BLOCKED, Verify(key, kDefaultPin, &tries)) << "blocked for the right PIN too";
    EXPECT_EQ(0xEE, tries) << "6983 writes no tries";

    std::uint32_t changed = 9;
    std::uint8_t left = 9;
    ASSERT_EQ(WNR_OK, wnrTokenGetDeviceInfo(&key, &changed, &left, nullptr, nullptr));
    EXPECT_EQ(0u, changed);
    EXPECT_EQ(0, left) << "the client shows 0 as a blocked user PIN";

    // A wrong SO PIN: the maker's unblock maps its verification, the display key's does not.
    EXPECT_EQ(Maker() ? WNR_SCARD_W_WRONG_CHV : 0x63C2u, Unlock(key, "11111111", "246813"));
    ASSERT_EQ(WNR_OK, Unlock(key, kDefaultPin, "246813"));
    EXPECT_EQ(WNR_OK, Verify(key, "246813"));
    ASSERT_EQ(WNR_OK, wnrTokenGetDeviceInfo(&key, &changed, &left, nullptr, nullptr));
    EXPECT_EQ(1u, changed);
    EXPECT_EQ(userTries, left);

    const int soTries = Maker() ? 10 : 3;
    for (int n = 1; n < soTries; ++n)
        EXPECT_EQ(WNR_SCARD_W_WRONG_CHV, VerifySo(key, "99999999", &tries));
    EXPECT_EQ(1, tries);
    EXPECT_EQ(WNR_SCARD_W_CHV_BLOCKED, VerifySo(key, "99999999", &tries));
    EXPECT_EQ(WNR_SCARD_W_CHV_BLOCKED, VerifySo(key, kDefaultPin));
    EXPECT_NE(WNR_OK, Unlock(key, kDefaultPin, "135790"));
    EXPECT_EQ(WNR_OK, Verify(key, "246813")) << "the user PIN is as the SO left it";
}

// The bytes on the wire: the maker's line-encrypted PIN commands leave the host
// enciphered under the line key (their length field, the FF-padded fields and 80 00..
// padding); the display key's travel in session frames enciphered whole under the session
// key. The SO verification goes in clear on both.
TEST_P(CardKeys, PinCommandsOnTheWire)
{
    WNR_DEVICE_INFO key = Key();
    if (!Maker()) {
        ASSERT_EQ(WNR_OK, ChangeUser(key, kDefaultPin, "13572468"));
        Trace();
        ASSERT_EQ(WNR_OK, Verify(key, "13572468"));
        std::vector<proto::TraceRecord> records;
        ASSERT_EQ(0u, m_control.Trace(m_serial, true, records));
        std::vector<proto::TraceRecord> frames;
        for (const auto& r : records)
            if (r.kind == "frame-out")
                frames.push_back(r);
        ASSERT_EQ(1u, frames.size());
        // B, CLA INS P1 P2 00 00 Lc, the 64-byte field, 00 00 Le, padding to whole blocks.
        Bytes plain = FromHex("004a002000810000" "40");
        const Bytes field = Field("13572468", 64);
        plain.insert(plain.end(), field.begin(), field.end());
        plain.insert(plain.end(), {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00});
        EXPECT_EQ(ToHex(plain), ToHex(frames[0].clear));
        EXPECT_EQ(plain.size(), frames[0].wire.size());
        const std::string wire = ToHex(frames[0].wire);
        EXPECT_EQ(std::string::npos, wire.find(ToHex(B("13572468")))) << "no PIN on the wire";

        ASSERT_EQ(WNR_OK, VerifySo(key, kDefaultPin));
        records.clear();
        ASSERT_EQ(0u, m_control.Trace(m_serial, true, records));
        for (const auto& r : records) {
            if (r.kind == "frame-out") {
                EXPECT_EQ("001a002000840000" "10" + ToHex(Field(kDefaultPin, 16)) + "000000", ToHex(r.wire));
            }
        }
        return;
    }
    ASSERT_EQ(WNR_OK, Verify(key, kDefaultPin));
    std::vector<Bytes> wire = Trace();
    ASSERT_EQ(1u, wire.size());
    EXPECT_EQ("8020000118" + ToHex(tokentest::EncipherBody(Field(kDefaultPin, 16))), ToHex(wire[0]));

    ASSERT_EQ(WNR_OK, ChangeUser(key, kDefaultPin, "13572468"));
    wire = Trace();
    ASSERT_EQ(1u, wire.size());
    Bytes change = Field(kDefaultPin, 16);
    change.push_back(0xFF);
    const Bytes newField = Field("13572468", 16);
    change.insert(change.end(), newField.begin(), newField.end());
    EXPECT_EQ("8028000128" + ToHex(tokentest::EncipherBody(change)), ToHex(wire[0]));

    ASSERT_EQ(WNR_OK, Unlock(key, kDefaultPin, "97531"));
    wire = Trace();
    ASSERT_EQ(2u, wire.size());
    EXPECT_EQ("0020000510" + ToHex(Field(kDefaultPin, 16)), ToHex(wire[0]));
    EXPECT_EQ("802c000118" + ToHex(tokentest::EncipherBody(Field("97531", 16))), ToHex(wire[1]));
}

// A verification opens the private-key file's update rule until a failed one ends it.
TEST_P(CardKeys, TheUserPinOpensThePrivateKeyFile)
{
    WNR_DEVICE_INFO key = Key();
    if (!Maker()) {
        // The display key's key files are created by its key operations.
        const std::uint8_t fid[2] = {0xAB, 0x02};
        ASSERT_EQ(WNR_OK, wnrTokenCreateEF(&key, fid, 19));
        ASSERT_EQ(WNR_OK, ChangeUser(key, kDefaultPin, "24681357"));
        ASSERT_EQ(WNR_OK, wnrTokenResetUserPinVerifyFlag(&key));
    }
    const std::uint8_t privateFile[2] = {Maker() ? std::uint8_t(0xFF) : std::uint8_t(0xAB),
                                         Maker() ? std::uint8_t(0x11) : std::uint8_t(0x02)};
    const std::string pin = Maker() ? kDefaultPin : "24681357";
    const std::uint8_t data[1] = {0x01};
    ASSERT_EQ(WNR_OK, wnrTokenSelectEF(&key, privateFile));
    EXPECT_EQ(0x6982u, wnrTokenUpdateBinary(&key, 0, 1, data));
    ASSERT_EQ(WNR_OK, Verify(key, pin));
    ASSERT_EQ(WNR_OK, wnrTokenSelectEF(&key, privateFile));
    EXPECT_EQ(WNR_OK, wnrTokenUpdateBinary(&key, 0, 1, data));
    std::uint8_t read[1];
    EXPECT_EQ(0x6982u, wnrTokenReadBinary(&key, 0, 1, read)) << "a private key is never read";
    EXPECT_EQ(WNR_SCARD_W_WRONG_CHV, Verify(key, "0000"));
    ASSERT_EQ(WNR_OK, wnrTokenSelectEF(&key, privateFile));
    EXPECT_EQ(0x6982u, wnrTokenUpdateBinary(&key, 0, 1, data));
}

TEST_P(CardKeys, WhatTheKeySaysAboutItself)
{
    WNR_DEVICE_INFO key = Key("A1B2270356814");
    char text[64];
    std::uint32_t length = 13;
    EXPECT_EQ(WNR_ERROR_MORE_DATA, wnrTokenGetSn(&key, text, &length));
    EXPECT_EQ(14u, length);
    ASSERT_EQ(WNR_OK, wnrTokenGetSn(&key, text, &length));
    EXPECT_STREQ("A1B2270356814", text);

    length = sizeof text;
    ASSERT_EQ(WNR_OK, wnrTokenGetCosVersion(&key, text, &length));
    EXPECT_EQ(Maker() ? std::string("ZE-COS V3.12") : std::string("ZE-PKI V2.06", 13),
              std::string(text, length));

    std::uint32_t changed = 9, preset = 9;
    std::uint8_t tries = 9;
    ASSERT_EQ(WNR_OK, wnrTokenGetDeviceInfo(&key, &changed, &tries, nullptr, &preset));
    EXPECT_EQ(0u, changed) << "still the factory user PIN";
    EXPECT_EQ(Maker() ? 10 : 3, tries);
    EXPECT_EQ(0u, preset);
    ASSERT_EQ(WNR_OK, ChangeUser(key, kDefaultPin, "314159"));
    ASSERT_EQ(WNR_OK, wnrTokenGetDeviceInfo(&key, &changed, nullptr, nullptr, nullptr));
    EXPECT_EQ(1u, changed);

    for (std::uint32_t n : {8u, 248u, 256u, 512u}) {
        std::vector<std::uint8_t> a(n + 8, 0), b(n + 8, 0);
        ASSERT_EQ(WNR_OK, wnrTokenGenRandom(&key, a.data(), n)) << n;
        ASSERT_EQ(WNR_OK, wnrTokenGenRandom(&key, b.data(), n)) << n;
        EXPECT_NE(a, b);
        // Filled to the last byte: no run of 16 zeros at the end of either.
        EXPECT_FALSE(std::all_of(a.begin() + (n - 8), a.begin() + n, [](std::uint8_t v) { return v == 0; })) << n;
        EXPECT_EQ(std::vector<std::uint8_t>(8, 0), std::vector<std::uint8_t>(a.begin() + n, a.end()));
    }
    std::uint8_t twelve[16];
    EXPECT_EQ(24u, wnrTokenGenRandom(&key, twelve, 12));

    EXPECT_EQ(WNR_OK, wnrTokenSetLanguage(&key, 1033));
    EXPECT_EQ(WNR_OK, wnrTokenResetUserPinVerifyFlag(&key));
}

TEST_P(CardKeys, LabelAndConfiguration)
{
    if (!Maker())
        GTEST_SKIP() << "the display key's label file is too short for the library's block";
    WNR_DEVICE_INFO key = Key();
    char label[200];
    std::uint32_t length = sizeof label;
    ASSERT_EQ(WNR_OK, wnrTokenGetDeviceLabel(&key, label, &length));
    EXPECT_STREQ("ZE UKey", label) << "as personalised";
    ASSERT_EQ(WNR_OK, wnrTokenModifyDeviceLabel(&key, "Bank key", 8));
    length = sizeof label;
    ASSERT_EQ(WNR_OK, wnrTokenGetDeviceLabel(&key, label, &length));
    EXPECT_STREQ("Bank key", label);
    EXPECT_EQ(9u, length);
    EXPECT_EQ(WNR_SCARD_E_WRITE_TOO_MANY, wnrTokenModifyDeviceLabel(&key, std::string(129, 'x').c_str(), 129));

    // The personalisation's EF01 holds two blocks: the configuration block is absent,
    // and a write to it succeeds without effect.
    ASSERT_EQ(WNR_OK, wnrTokenModifyDeviceConfigInfo(&key, "Label two", 9, "Second", 6, 0x01020304));
    char t1[200], t2[200];
    std::uint32_t l1 = sizeof t1, l2 = sizeof t2, value = 77;
    ASSERT_EQ(WNR_OK, wnrTokenGetDeviceConfigInfo(&key, t1, &l1, t2, &l2, &value));
    EXPECT_STREQ("Label two", t1);
    EXPECT_STREQ("Second", t2);
    EXPECT_EQ(77u, value);
    const std::vector<Bytes> sent = Trace(true);
    EXPECT_EQ("00b0010080", ToHex(sent.back())) << "the configuration block's read";

    EXPECT_EQ(WNR_OK, wnrTokenSetString(&key, "Pay 100.00 to ZE Bank"));
}

// The display key takes PINs on its keypad when the host sends an empty one; the person
// at the key is scripted from the control side. Its factory user PIN verifies with 69FA
// until it has been replaced.
TEST_P(CardKeys, PinsTypedOnTheDisplayKey)
{
    if (Maker())
        GTEST_SKIP() << "the maker's keys have no keypad";
    WNR_DEVICE_INFO key = Key();
    std::uint8_t tries = 0xEE;
    EXPECT_EQ(WNR_SCARD_E_TIMEOUT, wnrTokenVerifyUserPin(&key, nullptr, 0, &tries)) << "nobody typed";
    ASSERT_EQ(0u, m_control.Person(proto::Op::Cancel, m_serial));
    EXPECT_EQ(WNR_SCARD_W_CANCELLED_BY_USER, wnrTokenVerifyUserPin(&key, nullptr, 0, &tries));
    EXPECT_EQ(0xEE, tries);
    ASSERT_EQ(0u, m_control.Keypad(m_serial, kDefaultPin));
    EXPECT_EQ(WNR_SW_FACTORY_PIN, wnrTokenVerifyUserPin(&key, nullptr, 0, &tries)) << "the factory PIN";
    ASSERT_EQ(0u, m_control.Keypad(m_serial, "1111"));
    EXPECT_EQ(WNR_SCARD_W_WRONG_CHV, wnrTokenVerifyUserPin(&key, nullptr, 0, &tries));
    EXPECT_EQ(2, tries);
    // The factory PIN replaced on the key: the old and the new one typed in turn.
    ASSERT_EQ(0u, m_control.Keypad(m_serial, kDefaultPin));
    ASSERT_EQ(0u, m_control.Keypad(m_serial, "8642"));
    ASSERT_EQ(WNR_OK, wnrTokenModifyUserPin(&key, nullptr, 0, nullptr, 0, &tries));
    ASSERT_EQ(0u, m_control.Keypad(m_serial, "8642"));
    EXPECT_EQ(WNR_OK, wnrTokenVerifyUserPin(&key, nullptr, 0, &tries));
    std::uint32_t changed = 0;
    ASSERT_EQ(WNR_OK, wnrTokenGetDeviceInfo(&key, &changed, &tries, nullptr, nullptr));
    EXPECT_EQ(1u, changed);
    EXPECT_EQ(3, tries);
    // What the key displays in: the client's language, coded for the key.
    Trace();
    ASSERT_EQ(WNR_OK, wnrTokenSetLanguage(&key, 1028));
    const std::vector<Bytes> sent = Trace(true);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("d04700000101", ToHex(Bytes(sent[0].begin(), sent[0].begin() + 6)));
}

// Neither the PIN nor its hex ever reaches the run log, whatever the calls log.
TEST_P(CardKeys, TheRunLogHoldsNoPin)
{
    tokentest::CLogFolder folder;
    WNR_DEVICE_INFO key = Key();
    const std::string pin = "48392017";
    EXPECT_NE(WNR_OK, Verify(key, pin));
    EXPECT_NE(WNR_OK, VerifySo(key, pin));
    EXPECT_NE(WNR_OK, ChangeUser(key, pin, pin));
    char serial[64];
    std::uint32_t length = sizeof serial;
    ASSERT_EQ(WNR_OK, wnrTokenGetSn(&key, serial, &length));
    const std::string log = folder.AllFiles();
    EXPECT_NE(std::string::npos, log.find("wnrTokenGetSn  start...")) << "the log was on";
    for (const std::string& needle : {pin, std::string("34 38 33 39 32 30 31 37"), std::string("3438333932303137")})
        EXPECT_EQ(std::string::npos, log.find(needle)) << needle;
}

#ifndef ZEUK_CARD_KEYS_MASS_STORAGE
// Every call of the card-command groups is exported from the shipped library (a missing
// one would fail this program's link).
TEST(CardExports, EveryCardCallIsExported)
{
    const void* calls[] = {
        reinterpret_cast<const void*>(&wnrTokenSelectMF), reinterpret_cast<const void*>(&wnrTokenSelectDF),
        reinterpret_cast<const void*>(&wnrTokenSelectEF), reinterpret_cast<const void*>(&wnrTokenSelectPkiWorkDF),
        reinterpret_cast<const void*>(&wnrTokenSelectContainerInfoEF),
        reinterpret_cast<const void*>(&wnrTokenSelectObjectEF), reinterpret_cast<const void*>(&wnrTokenReadBinary),
        reinterpret_cast<const void*>(&wnrTokenUpdateBinary), reinterpret_cast<const void*>(&wnrTokenCreateEF),
        reinterpret_cast<const void*>(&wnrTokenDeleteEF), reinterpret_cast<const void*>(&wnrTokenListContainers),
        reinterpret_cast<const void*>(&wnrTokenNewContainer), reinterpret_cast<const void*>(&wnrTokenGetContainerByName),
        reinterpret_cast<const void*>(&wnrTokenModifyContainerName),
        reinterpret_cast<const void*>(&wnrTokenModifyContainerID), reinterpret_cast<const void*>(&wnrTokenDeleteContainer),
        reinterpret_cast<const void*>(&wnrTokenDeleteContainerKeyPair),
        reinterpret_cast<const void*>(&wnrTokenDeleteContainerCert), reinterpret_cast<const void*>(&wnrTokenVerifyUserPin),
        reinterpret_cast<const void*>(&wnrTokenVerifySoPin), reinterpret_cast<const void*>(&wnrTokenModifyUserPin),
        reinterpret_cast<const void*>(&wnrTokenModifySoPin), reinterpret_cast<const void*>(&wnrTokenUnlockUserPin),
        reinterpret_cast<const void*>(&wnrTokenSetUserPin), reinterpret_cast<const void*>(&wnrTokenResetUserPinVerifyFlag),
        reinterpret_cast<const void*>(&wnrTokenGetSn), reinterpret_cast<const void*>(&wnrTokenGetCosVersion),
        reinterpret_cast<const void*>(&wnrTokenGetDeviceInfo), reinterpret_cast<const void*>(&wnrTokenSetLanguage),
        reinterpret_cast<const void*>(&wnrTokenGenRandom), reinterpret_cast<const void*>(&wnrTokenGetDeviceLabel),
        reinterpret_cast<const void*>(&wnrTokenModifyDeviceLabel),
        reinterpret_cast<const void*>(&wnrTokenGetDeviceConfigInfo),
        reinterpret_cast<const void*>(&wnrTokenModifyDeviceConfigInfo), reinterpret_cast<const void*>(&wnrTokenSetString),
    };
    for (const void* call : calls)
        EXPECT_NE(nullptr, call);
}

INSTANTIATE_TEST_SUITE_P(Keys, CardKeys, ::testing::Values(tokentest::VkeyKeyType{"hid", 20}, tokentest::VkeyKeyType{"hid_button", 21}),
                         [](const auto& info) { return std::string(info.param.name); });
#else
// The mass-storage keys of both families, built into the program whose Wine prefix lets
// it open disks itself: the maker's over 10X frames (whose commands the run log shows,
// all but those carrying PINs), the display key over its session frames.
INSTANTIATE_TEST_SUITE_P(Keys, CardKeys, ::testing::Values(tokentest::VkeyKeyType{"mass", 36}, tokentest::VkeyKeyType{"display", 34}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
