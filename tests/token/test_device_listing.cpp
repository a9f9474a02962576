// Context, listing and connection over the fake HID keys: records as listed, 234 with the
// needed count, the caller area carried over by path, the 16-record limit, connect's
// refusals, and what establishing again and releasing do to open keys.
#include "fake_key_fixture.h"
#include "token_test_support.h"

#include <algorithm>

namespace {

using faketest::CFakeKeyTest;
using faketest::HidKey;
using testdata::FromHex;

// An empty subclass gives the listing tests a suite name of their own over the shared fixture.
// They start from two keys, hid#plain (type 20) and then hid#button (type 21), and change fake
// before a call to alter what the library finds.
class Listing : public CFakeKeyTest {};

// The pattern marks each byte of the array, so a record the library should have left alone can
// later be compared with a fresh Filled of the same pattern.
std::vector<WNR_DEVICE_INFO> Filled(std::size_t n, std::uint8_t pattern)
{
    std::vector<WNR_DEVICE_INFO> records(n);
    std::memset(records.data(), pattern, n * sizeof(WNR_DEVICE_INFO));
    return records;
}

// Sizes are compared first, so memcmp can't read past the shorter array. The comparison takes in
// whole records, so a change in any field or gap between fields shows.
bool SameBytes(const std::vector<WNR_DEVICE_INFO>& a, const std::vector<WNR_DEVICE_INFO>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(WNR_DEVICE_INFO)) == 0;
}

// The result points into the vector, so it is valid only until the vector is resized. It is null
// when no record has the path, and the paths must be terminated for strcmp.
WNR_DEVICE_INFO* ByPath(std::vector<WNR_DEVICE_INFO>& records, const char* path)
{
    for (WNR_DEVICE_INFO& r : records)
        if (std::strcmp(r.path, path) == 0)
            return &r;
    return nullptr;
}

TEST_F(Listing, RecordsOfHidKeys)
{
    // Whatever the array held before, listed records are whole.
    std::vector<WNR_DEVICE_INFO> records = Filled(WNR_MAX_DEVICES, 0xCC);
    // The count goes both ways: the call reads it as the room in the array and writes back the
    // number of records, here 16 or whatever the maximum is in and 2 out.
    std::uint32_t count = WNR_MAX_DEVICES;
    ASSERT_EQ(WNR_OK, wnrTokenListDevices(WNR_MODEL_FILTER, records.data(), &count));
    // This has to stop the test on failure, since the lines below index both records and take the
    // rest of the array from the third one on.
    ASSERT_EQ(2u, count);
    EXPECT_EQ(20, records[0].type);
    EXPECT_STREQ("ZE-UK 518 : 0", records[0].name);
    EXPECT_STREQ("hid#plain", records[0].path);
    EXPECT_EQ(21, records[1].type);
    EXPECT_STREQ("ZE-UK 518 : 1", records[1].name);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(0u, tokentest::Field(records[i].connected));
        EXPECT_EQ(nullptr, tokentest::Field(records[i].handle));
        EXPECT_EQ(0u, tokentest::Field(records[i].reserved));
        EXPECT_EQ(0u, tokentest::Field(records[i].pinCached));
        EXPECT_EQ(0, records[i].pinLen);
        EXPECT_EQ(0, records[i].keyAreaLen);
    }
    // The records after the last listed one keep what they held.
    const std::vector<WNR_DEVICE_INFO> rest(records.begin() + 2, records.end());
    EXPECT_TRUE(SameBytes(rest, Filled(WNR_MAX_DEVICES - 2, 0xCC)));
}

TEST_F(Listing, FilterDoesNotApplyToHidKeys)
{
    // A null filter and a text found in neither key's name must both give the same two records as
    // the model filter does.
    EXPECT_EQ(2u, List(nullptr).size());
    EXPECT_EQ(2u, List("SOMETHING ELSE").size());
}

TEST_F(Listing, TooSmallArrayGivesTheNeededCountAndStaysUntouched)
{
    // Three keys now face an array of one. The call must not fill the one record it has room for:
    // it reports 3 and writes nothing else.
    fake.interfaces.push_back(HidKey("hid#third"));
    std::vector<WNR_DEVICE_INFO> records = Filled(1, 0xA5);
    const std::vector<WNR_DEVICE_INFO> before = records;
    std::uint32_t count = 1;
    EXPECT_EQ(WNR_ERROR_MORE_DATA, wnrTokenListDevices(WNR_MODEL_FILTER, records.data(), &count));
    EXPECT_EQ(3u, count);
    EXPECT_TRUE(SameBytes(before, records));

    count = 0;  // a size query without an array
    EXPECT_EQ(WNR_ERROR_MORE_DATA, wnrTokenListDevices(WNR_MODEL_FILTER, nullptr, &count));
    EXPECT_EQ(3u, count);
}

TEST_F(Listing, BadArguments)
{
    std::uint32_t count = 4;
    // The null array is refused because the count claims room for 4 records. With a count of 0 the
    // same null is a size query.
    EXPECT_EQ(WNR_SCARD_E_INVALID_PARAMETER, wnrTokenListDevices(WNR_MODEL_FILTER, nullptr, &count));
    WNR_DEVICE_INFO one{};
    EXPECT_EQ(WNR_SCARD_E_INVALID_PARAMETER, wnrTokenListDevices(WNR_MODEL_FILTER, &one, nullptr));
}

TEST_F(Listing, NoKeysIsAnEmptyListing)
{
    fake.interfaces.clear();
    std::uint32_t count = 0;
    EXPECT_EQ(WNR_OK, wnrTokenListDevices(WNR_MODEL_FILTER, nullptr, &count));
    EXPECT_EQ(0u, count);
}

TEST_F(Listing, EnumerationFailureListsNoHidKeysUnreported)
{
    // The caller can't tell this failure from having no keys: the status 31 is swallowed, and the
    // result is success with a count of 0.
    fake.listStatus = 31;
    std::uint32_t count = 0;
    EXPECT_EQ(WNR_OK, wnrTokenListDevices(WNR_MODEL_FILTER, nullptr, &count));
    EXPECT_EQ(0u, count);
}

TEST_F(Listing, NeverMoreThanSixteenRecords)
{
    // The default keys are removed so that a key's number equals its index, which is why record 15
    // must be hid#15.
    fake.interfaces.clear();
    for (int i = 0; i < 24; ++i)
        fake.interfaces.push_back(HidKey("hid#" + std::to_string(i)));
    // There is room for all 24 keys, so only the library's own limit can stop the listing at 16.
    // The call succeeds rather than asking for more room, and the last 8 records keep their 0x5C
    // bytes.
    std::vector<WNR_DEVICE_INFO> records = Filled(24, 0x5C);
    std::uint32_t count = 24;
    ASSERT_EQ(WNR_OK, wnrTokenListDevices(WNR_MODEL_FILTER, records.data(), &count));
    EXPECT_EQ(16u, count);
    EXPECT_STREQ("hid#15", records[15].path);
    const std::vector<WNR_DEVICE_INFO> rest(records.begin() + 16, records.end());
    EXPECT_TRUE(SameBytes(rest, Filled(8, 0x5C)));
}

TEST_F(Listing, CallerAreaFollowsItsKeyByPath)
{
    std::vector<WNR_DEVICE_INFO> records = List();
    WNR_DEVICE_INFO* button = ByPath(records, "hid#button");
    ASSERT_NE(nullptr, button);
    button->pinCached = 1;
    button->pinLen = 6;
    // Two bytes beyond the 6 that pinLen counts are set as well. The check after listing compares
    // only the first 6, so it doesn't settle whether the other two are carried over.
    std::memcpy(button->pin, "123456\xAA\xBB", 8);
    button->keyAreaLen = 24;
    for (int i = 0; i < 24; ++i)
        button->keyArea[i] = static_cast<std::uint8_t>(0xC0 + i);
    // A copy is needed because button points into records: the resize below may move the storage,
    // and the listing then rewrites it.
    const WNR_DEVICE_INFO cached = *button;

    // The plain key goes, a new one comes before the button key.
    fake.interfaces = {HidKey("hid#new"), HidKey("hid#button", 0x5A21)};
    // The count is taken before the array grows, so it still says 2, the number of records that
    // hold something from the first listing.
    std::uint32_t count = static_cast<std::uint32_t>(records.size());
    records.resize(WNR_MAX_DEVICES);
    ASSERT_EQ(WNR_OK, wnrTokenListDevices(WNR_MODEL_FILTER, records.data(), &count));
    ASSERT_EQ(2u, count);
    EXPECT_STREQ("hid#new", records[0].path);
    EXPECT_EQ(0u, tokentest::Field(records[0].pinCached)) << "a new key starts with an empty caller area";
    EXPECT_EQ(0, records[0].pinLen);
    EXPECT_STREQ("hid#button", records[1].path);
    EXPECT_EQ(1u, tokentest::Field(records[1].pinCached));
    EXPECT_EQ(6, records[1].pinLen);
    EXPECT_EQ(0, std::memcmp(records[1].pin, cached.pin, 6));
    EXPECT_EQ(24, records[1].keyAreaLen);
    EXPECT_EQ(0, std::memcmp(records[1].keyArea, cached.keyArea, 24));
}

TEST_F(Listing, OversizedCallerLengthsCopyNoMoreThanTheFields)
{
    std::vector<WNR_DEVICE_INFO> records = List();
    // These lengths come from the caller and stay in the record unchanged, so the listing must
    // bound its copies by the field sizes, not by 200 or 255.
    records[0].pinLen = 200;
    records[0].keyAreaLen = 255;
    std::memset(records[0].pin, 0x31, sizeof records[0].pin);
    std::uint32_t count = static_cast<std::uint32_t>(records.size());
    ASSERT_EQ(WNR_OK, wnrTokenListDevices(WNR_MODEL_FILTER, records.data(), &count));
    EXPECT_EQ(200, records[0].pinLen) << "the caller's bytes are carried as they are";
    // Eight bytes of 0x31 are the text 11111111, so the PIN field itself still arrives whole.
    EXPECT_EQ(0, std::memcmp(records[0].pin, "11111111", 8));
}

TEST_F(Listing, OpenKeyIsListedConnectedWithItsHandle)
{
    WNR_DEVICE_INFO key = Connected();
    std::vector<WNR_DEVICE_INFO> records = List();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(1u, tokentest::Field(records[0].connected));
    EXPECT_EQ(tokentest::Field(key.handle), tokentest::Field(records[0].handle));
    EXPECT_EQ(0u, tokentest::Field(records[1].connected));
}

// ---- connect ------------------------------------------------------------------------------

class Connect : public CFakeKeyTest {};

TEST_F(Connect, OpensAndKeepsTheHandle)
{
    std::vector<WNR_DEVICE_INFO> records = List();
    ASSERT_EQ(WNR_OK, wnrTokenConnect(&records[1], 0));
    EXPECT_EQ(1u, tokentest::Field(records[1].connected));
    EXPECT_NE(nullptr, tokentest::Field(records[1].handle));
    // The fake logs its calls as text, and Count tells how often one occurred. The same count
    // after the second connect and the reconnect shows that neither opened the device again.
    EXPECT_EQ(1u, fake.Count("open hid#button"));
    // Connected: nothing more is done.
    EXPECT_EQ(WNR_OK, wnrTokenConnect(&records[1], 0));
    EXPECT_EQ(WNR_OK, wnrTokenReconnect(&records[1], 1));
    EXPECT_EQ(1u, fake.Count("open hid#button"));
    EXPECT_EQ(WNR_OK, wnrTokenDisconnect(&records[1]));
    EXPECT_EQ(1u, tokentest::Field(records[1].connected)) << "disconnect leaves the key open";
    // Disconnect accepts a null record, whereas connect refuses one with an invalid handle status.
    EXPECT_EQ(WNR_OK, wnrTokenDisconnect(nullptr));
}

TEST_F(Connect, Refusals)
{
    std::vector<WNR_DEVICE_INFO> records = List();
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, wnrTokenConnect(nullptr, 0));

    WNR_DEVICE_INFO empty = records[0];
    empty.path[0] = '\0';
    EXPECT_EQ(WNR_SCARD_E_INVALID_PARAMETER, wnrTokenConnect(&empty, 0));

    // Each type is tried with and without a path to fix the order of the checks: an empty path
    // alone gives invalid parameter, but with a foreign type the answer is unknown reader, so the
    // type is checked first.
    for (std::uint8_t type : {1, 17, 18, 33}) {
        WNR_DEVICE_INFO other = records[0];
        other.type = type;
        EXPECT_EQ(WNR_SCARD_E_UNKNOWN_READER, wnrTokenConnect(&other, 1)) << int{type};
        EXPECT_EQ(0u, tokentest::Field(other.connected));
        other.path[0] = '\0';
        EXPECT_EQ(WNR_SCARD_E_UNKNOWN_READER, wnrTokenConnect(&other, 1)) << int{type} << " without a path";
    }

    WNR_DEVICE_INFO unlisted = records[0];
    std::strcpy(unlisted.path, "hid#unlisted");
    // A made-up handle is planted so that the check below proves the refusal clears it, rather
    // than finding a field that was null already.
    unlisted.handle = reinterpret_cast<void*>(std::uintptr_t{5});
    EXPECT_EQ(WNR_SCARD_E_UNKNOWN_READER, wnrTokenConnect(&unlisted, 0));
    EXPECT_EQ(nullptr, tokentest::Field(unlisted.handle));

    WNR_DEVICE_INFO unterminated = records[0];
    // With no terminator in the field, the path search must stop at the field's end. The result is
    // then the same as for any unlisted path.
    std::memset(unterminated.path, 'x', sizeof unterminated.path);
    EXPECT_EQ(WNR_SCARD_E_UNKNOWN_READER, wnrTokenConnect(&unterminated, 0));
    EXPECT_EQ(0u, fake.Count("write"));
}

TEST_F(Connect, FailedOpenLeavesTheRecordUnconnected)
{
    std::vector<WNR_DEVICE_INFO> records = List();
    fake.openStatus["hid#plain"] = 32;  // sharing violation
    // The stale handle must not survive a failed open, or the caller could go on to use it. The
    // open's own status, 32, comes back unchanged.
    records[0].handle = reinterpret_cast<void*>(std::uintptr_t{5});
    EXPECT_EQ(32u, wnrTokenConnect(&records[0], 0));
    EXPECT_EQ(0u, tokentest::Field(records[0].connected));
    EXPECT_EQ(nullptr, tokentest::Field(records[0].handle));
}

// ---- context -------------------------------------------------------------------------------

class Context : public CFakeKeyTest {};

TEST_F(Context, ReleaseClosesOpenKeysAndListingGoesOn)
{
    WNR_DEVICE_INFO key = Connected();
    // The log entry for a close carries the handle's number, so this text ties the count to this
    // key and not to just any close.
    const std::string close = "close " + std::to_string(reinterpret_cast<std::uintptr_t>(key.handle));
    EXPECT_EQ(WNR_OK, wnrTokenReleaseContext());
    EXPECT_EQ(1u, fake.Count(close));
    std::vector<std::uint8_t> answer;
    // The caller's copy still holds the old handle after the release, so the refusal has to come
    // from the library no longer knowing it.
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, Transmit(key, "00A40000", answer));
    std::vector<WNR_DEVICE_INFO> records = List();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(0u, tokentest::Field(records[0].connected)) << "released keys are listed closed";
    EXPECT_EQ(WNR_OK, wnrTokenReleaseContext()) << "nothing open";
}

TEST_F(Context, ReleaseReturnsTheCloseFailure)
{
    Connected();
    fake.closeStatus = 6;
    EXPECT_EQ(6u, wnrTokenReleaseContext());
    // The status is set back so that closes after this point succeed.
    fake.closeStatus = 0;
}

// One library, two callers in a process (the provider and the control in a browser):
// each establishes its context. Establishing again empties the HID table and closes none
// of the handles it drops, so the record the other caller holds goes on working; listed
// again the key shows as not open (the table was emptied), and the connect takes the
// same handle back without opening the device a second time. Release closes it.
TEST_F(Context, EstablishingAgainClosesNothingAndTheOtherCallersRecordWorksOn)
{
    WNR_DEVICE_INFO other = Connected();
    const std::string close = "close " + std::to_string(reinterpret_cast<std::uintptr_t>(other.handle));
    ASSERT_EQ(WNR_OK, wnrTokenEstablishContext());
    EXPECT_EQ(0u, fake.Count(close));
    std::vector<std::uint8_t> answer;
    EXPECT_EQ(WNR_OK, Transmit(other, "00A40000", answer)) << "the other caller's record keeps working";

    std::vector<WNR_DEVICE_INFO> records = List();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(0u, tokentest::Field(records[0].connected)) << "not open in the emptied table";
    EXPECT_EQ(WNR_OK, wnrTokenConnect(&records[0], 1));
    EXPECT_EQ(tokentest::Field(other.handle), tokentest::Field(records[0].handle));
    // The count of 1 is the open made by Connected at the start, so the connect just above added
    // none.
    EXPECT_EQ(1u, fake.Count("open hid#plain")) << "the dropped handle is taken back, not a second one opened";
    EXPECT_EQ(WNR_OK, Transmit(records[0], "00A40000", answer));
    EXPECT_EQ(WNR_OK, Transmit(other, "00A40000", answer));

    EXPECT_EQ(WNR_OK, wnrTokenReleaseContext());
    // Two records now share one handle, yet it must be closed exactly once.
    EXPECT_EQ(1u, fake.Count(close));
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, Transmit(other, "00A40000", answer));
}

TEST_F(Context, ReleaseClosesTheHandlesAnEstablishmentDropped)
{
    WNR_DEVICE_INFO other = Connected();
    const std::string close = "close " + std::to_string(reinterpret_cast<std::uintptr_t>(other.handle));
    ASSERT_EQ(WNR_OK, wnrTokenEstablishContext());
    // The second call finds the table already empty. It must not lose track of the handle the
    // first call dropped, or the release could no longer close it.
    ASSERT_EQ(WNR_OK, wnrTokenEstablishContext());
    EXPECT_EQ(0u, fake.Count(close));
    std::vector<std::uint8_t> answer;
    EXPECT_EQ(WNR_OK, Transmit(other, "00A40000", answer));
    EXPECT_EQ(WNR_OK, wnrTokenReleaseContext());
    EXPECT_EQ(1u, fake.Count(close));
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, Transmit(other, "00A40000", answer));
    EXPECT_EQ(WNR_OK, wnrTokenReleaseContext()) << "nothing left to close";
    // The count stays at 1 because the first release also forgot the dropped handle; keeping it
    // would close the same handle twice.
    EXPECT_EQ(1u, fake.Count(close));
}

TEST(Stubs, IgnoreTheirArguments)
{
    EXPECT_EQ(WNR_OK, wnrTokenSM2Decrypt(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(WNR_OK, wnrTokenSM2PubDecrypt(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(WNR_OK, wnrTokenSM2Encrypt(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(WNR_OK, wnrTokenWriteSM2KeyPair(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(WNR_OK, wnrTokenWriteRsa2048KeyPair(nullptr, nullptr, nullptr, nullptr, nullptr));
    // One variable's address is passed for all four arguments, so a write through any of them that
    // changed the value would show in the check for 42.
    int sentinel = 42;
    EXPECT_EQ(WNR_OK, wnrTokenReadSM2RsaPubKey(&sentinel, &sentinel, &sentinel, &sentinel));
    EXPECT_EQ(42, sentinel);
}

}  // namespace
