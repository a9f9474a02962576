// The container operations over a fake card holding the slot file AB99, for both families
// (which keep the same 272-byte slots): listing with the caller's count, creating with the
// name rules and the full-key and duplicate-name answers, finding, renaming, IDs, the
// marks of key pairs and certificates, and deleting (with the display family's key files).
#include "containers.h"
#include "fake_card.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using cardtest::Bytes;
using cardtest::CFakeCard;
using cardtest::H;
using cardtest::Reply;

// The maker field chooses the layout of the fresh slots and which DELETE commands are expected;
// type is what the code under test goes by.
struct Family {
    const char* name;
    std::uint8_t type;
    bool maker;
};

class Containers : public ::testing::TestWithParam<Family> {
protected:
    // Each test starts from its own card with four free slots, numbered 0 to 3.
    void SetUp() override
    {
        card.files[0xAB99] = cardtest::FreshSlots(GetParam().maker);
        device = CFakeCard::Device(GetParam().type);
    }

    // A reference to the fake card's own bytes: a change made through it is what the next READ
    // BINARY returns.
    Bytes& Slots() { return card.files[0xAB99]; }
    // Slot i starts at 272 * i. Bytes 0 and 1 are the marker F1 4F, byte 2 is 'U' while in use,
    // byte 3 holds the flags, 4 to 15 the file identifiers, 16 to 143 the name, 144 to 269 the ID,
    // and 270 and 271 the key size codes of pairs 1 and 2.
    std::uint8_t* Slot(int i) { return Slots().data() + 272 * i; }

    // Builds a caller's record. Clearing it first supplies the name's NUL and makes the unused
    // bytes zero, which the whole-record comparisons depend on. A name of 128 bytes or more would
    // be left without a NUL.
    WNR_CONTAINER_INFO Named(const std::string& name, std::uint8_t idByte = 0x11)
    {
        WNR_CONTAINER_INFO c;
        std::memset(&c, 0, sizeof c);
        std::memcpy(c.name, name.data(), name.size() < 128 ? name.size() : 128);
        std::memset(c.id, idByte, 4);
        return c;
    }

    // Hands the record back even when the call fails, so a test can see what became of it.
    WNR_STATUS New(const std::string& name, WNR_CONTAINER_INFO* out = nullptr)
    {
        WNR_CONTAINER_INFO c = Named(name);
        const WNR_STATUS status = wnrTokenNewContainer(&device, &c);
        if (out != nullptr)
            *out = c;
        return status;
    }

    // Passes room as the caller's count. The vector has one record more, so its pointer refers to
    // a real record even when room is 0. After an expected failure the list is returned empty,
    // since the count then says nothing about records filled.
    std::vector<WNR_CONTAINER_INFO> List(std::uint32_t room = 4, WNR_STATUS expected = WNR_OK)
    {
        std::vector<WNR_CONTAINER_INFO> records(room + 1);
        std::uint32_t count = room;
        EXPECT_EQ(expected, wnrTokenListContainers(&device, records.data(), &count));
        records.resize(expected == WNR_OK ? count : 0);
        return records;
    }

    CFakeCard card;
    WNR_DEVICE_INFO device{};
};

TEST_P(Containers, NewContainersTakeFreeSlotsInOrderAndListBack)
{
    EXPECT_TRUE(List().empty()) << "no used slot: nothing, and 0";
    WNR_CONTAINER_INFO first;
    ASSERT_EQ(WNR_OK, New("alpha", &first));
    EXPECT_EQ(0, first.index);
    EXPECT_EQ(0, first.flags);
    // The comparison runs from pubFid1 over all twelve identifier bytes, which lie in the record
    // in the same order as in the slot.
    EXPECT_EQ(Bytes(Slot(0) + 4, Slot(0) + 16), Bytes(first.pubFid1, first.pubFid1 + 12));
    EXPECT_EQ('U', Slot(0)[2]);
    EXPECT_EQ("alpha", std::string(reinterpret_cast<char*>(Slot(0) + 16)));
    EXPECT_EQ(H("11111111"), Bytes(Slot(0) + 144, Slot(0) + 148));

    // A slot whose marker is wrong is never taken.
    Slot(1)[0] = 0x00;
    WNR_CONTAINER_INFO second;
    ASSERT_EQ(WNR_OK, New("beta", &second));
    // Slot 1 is passed over but keeps its number, so the next container gets index 2, not 1.
    EXPECT_EQ(2, second.index);

    // The damaged slot does not end the listing. Positions 0 and 1 in the result hold the
    // containers with indexes 0 and 2, so a position must not be used as an index.
    const std::vector<WNR_CONTAINER_INFO> listed = List();
    ASSERT_EQ(2u, listed.size());
    EXPECT_EQ(0, listed[0].index);
    EXPECT_STREQ("alpha", listed[0].name);
    EXPECT_EQ(2, listed[1].index);
    EXPECT_STREQ("beta", listed[1].name);
    EXPECT_EQ(0, std::memcmp(&listed[1], &second, sizeof second)) << "the record as created is the record as listed";
}

TEST_P(Containers, DuplicateNamesFullKeysAndSmallArrays)
{
    ASSERT_EQ(WNR_OK, New("same"));
    EXPECT_EQ(WNR_NTE_EXISTS, New("same")) << "even while slots are free";
    ASSERT_EQ(WNR_OK, New("two"));
    ASSERT_EQ(WNR_OK, New("three"));
    ASSERT_EQ(WNR_OK, New("four"));
    // Empties the log of sent commands only; the four containers stay on the card.
    card.Clear();
    // With an unused name, each slot has to be read before the key can be called full, because a
    // duplicate name would have been the answer instead.
    EXPECT_EQ(WNR_ERROR_DISK_FULL, New("five"));
    EXPECT_EQ(5u, card.sent.size()) << "a SELECT and four slot reads, nothing written";

    std::vector<WNR_CONTAINER_INFO> records(4);
    // One less than the four containers present, though the array itself has room for all of them.
    std::uint32_t count = 3;
    EXPECT_EQ(WNR_ERROR_MORE_DATA, wnrTokenListContainers(&device, records.data(), &count));
    EXPECT_EQ(3u, count) << "the count is left as it was";
    count = 0;
    // A null array with a count of 0 gives WNR_ERROR_MORE_DATA, not the null-argument status. The
    // count stays 0, so this call does not tell how much room is needed.
    EXPECT_EQ(WNR_ERROR_MORE_DATA, wnrTokenListContainers(&device, nullptr, &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(kWnrNullArgument, wnrTokenListContainers(&device, records.data(), nullptr));
}

TEST_P(Containers, NamesLongerThan124BytesAreMarkedAtIndex64)
{
    // 124 is the longest name stored unchanged, 125 the shortest that gets the mark, and 127 the
    // longest that fits with its NUL. Different letters keep the duplicate-name check out of the
    // way.
    const std::string n124(124, 'n'), n125(125, 'm'), n127(127, 'k');
    WNR_CONTAINER_INFO c;
    ASSERT_EQ(WNR_OK, New(n124, &c));
    EXPECT_EQ(n124, std::string(c.name));
    ASSERT_EQ(WNR_OK, New(n125, &c));
    // The mark replaces the character at index 64 and is not inserted, so the name keeps its
    // length. Later lookups must use the marked name.
    std::string marked = n125;
    marked[64] = '|';
    EXPECT_EQ(marked, std::string(c.name)) << "the caller's record is changed too";
    EXPECT_EQ(marked, std::string(reinterpret_cast<char*>(Slot(1) + 16)));
    ASSERT_EQ(WNR_OK, New(n127, &c));
    EXPECT_EQ(0, Slot(2)[16 + 127]) << "the name's NUL ends the field";
    WNR_CONTAINER_INFO whole;
    // Fills the whole record, so there is no NUL after the name either, and a search for one has
    // to stop at 128 bytes.
    std::memset(&whole, 'x', sizeof whole);
    card.Clear();
    EXPECT_EQ(WNR_NTE_BAD_LEN, wnrTokenNewContainer(&device, &whole)) << "no NUL within 128 bytes";
    // The name is checked before the card is selected or read.
    EXPECT_TRUE(card.sent.empty());
    EXPECT_EQ(kWnrNullArgument, wnrTokenNewContainer(&device, nullptr));
}

TEST_P(Containers, FindByName)
{
    ASSERT_EQ(WNR_OK, New("one"));
    ASSERT_EQ(WNR_OK, New("two"));
    WNR_CONTAINER_INFO found;
    // The fill makes sure that the index and name checked below were written by the call and were
    // not left over as zeros.
    std::memset(&found, 0xEE, sizeof found);
    ASSERT_EQ(WNR_OK, wnrTokenGetContainerByName(&device, &found, "two"));
    EXPECT_EQ(1, found.index);
    EXPECT_STREQ("two", found.name);
    // A shortened and a lengthened name both fail, so names are compared whole and not by prefix.
    EXPECT_EQ(WNR_NTE_NOT_FOUND, wnrTokenGetContainerByName(&device, &found, "tw"));
    EXPECT_EQ(WNR_NTE_NOT_FOUND, wnrTokenGetContainerByName(&device, &found, "twos"));
    // A name that could never be stored has its own status, not the one for a name that was not
    // found.
    EXPECT_EQ(kWnrNameTooLong, wnrTokenGetContainerByName(&device, &found, std::string(128, 'a').c_str()));
    EXPECT_EQ(kWnrNullArgument, wnrTokenGetContainerByName(&device, &found, nullptr));
    EXPECT_EQ(kWnrNullArgument, wnrTokenGetContainerByName(&device, nullptr, "one"));
    // A free slot keeps its old name: it is not found.
    Slot(0)[2] = 0;
    EXPECT_EQ(WNR_NTE_NOT_FOUND, wnrTokenGetContainerByName(&device, &found, "one"));
}

// A stored code other than 0 is reported as it is, even with the pair's flag clear. A stored 0 is
// reported as 1 if the flag is set and as 0 if not. So flags 03 with codes 2 and 0 give 2 and 1:
// bit 0 belongs to pair 1, bit 1 to pair 2.
TEST_P(Containers, EffectiveKeySizeCodes)
{
    ASSERT_EQ(WNR_OK, New("sizes"));
    struct Row {
        std::uint8_t flags, stored1, stored2, effective1, effective2;
    } rows[] = {
        {0x01, 0, 0, 1, 0}, {0x00, 0, 0, 0, 0}, {0x03, 2, 0, 2, 1}, {0x02, 0, 2, 0, 2}, {0x00, 1, 2, 1, 2},
    };
    for (const Row& r : rows) {
        // The slot is written directly, which allows combinations of flags and codes that the
        // container calls might not produce.
        Slot(0)[3] = r.flags;
        Slot(0)[270] = r.stored1;
        Slot(0)[271] = r.stored2;
        const std::vector<WNR_CONTAINER_INFO> listed = List();
        ASSERT_EQ(1u, listed.size());
        EXPECT_EQ(r.stored1, listed[0].storedKeySize1);
        // The cast makes the message show a number; an 8-bit value would be printed as a
        // character.
        EXPECT_EQ(r.effective1, listed[0].keySize1) << int(r.flags);
        EXPECT_EQ(r.effective2, listed[0].keySize2) << int(r.flags);
    }
}

TEST_P(Containers, AnUnreadableLaterSlotEndsTheListing)
{
    ASSERT_EQ(WNR_OK, New("a"));
    ASSERT_EQ(WNR_OK, New("b"));
    ASSERT_EQ(WNR_OK, New("c"));
    // Failures in failRead are keyed by file offset, so 2 * 272 is the start of slot 2. The
    // listing still succeeds with slots 0 and 1, and container "c" is left out without any error.
    card.failRead[2 * 272] = 0x6581;
    const std::vector<WNR_CONTAINER_INFO> listed = List();
    ASSERT_EQ(2u, listed.size());
    EXPECT_STREQ("b", listed[1].name);
    card.failRead.clear();
    card.failRead[0] = 0x6581;
    std::vector<WNR_CONTAINER_INFO> records(4);
    std::uint32_t count = 4;
    EXPECT_EQ(0x6581u, wnrTokenListContainers(&device, records.data(), &count)) << "slot 0 unreadable";
    card.failRead.clear();
    // Three entries, because selecting AB99 is tried three times. The Clear that follows sets the
    // command count back, so these positions mean the next three commands.
    card.failAt[1] = 0x6A82;
    card.failAt[2] = 0x6A82;
    card.failAt[3] = 0x6A82;
    card.Clear();
    EXPECT_EQ(0x6A82u, wnrTokenListContainers(&device, records.data(), &count)) << "no AB99";
}

TEST_P(Containers, RenameAndIdentifier)
{
    WNR_CONTAINER_INFO c;
    ASSERT_EQ(WNR_OK, New("before", &c));
    ASSERT_EQ(WNR_OK, wnrTokenModifyContainerName(&device, &c, "after"));
    EXPECT_STREQ("after", c.name);
    // The old name was one letter longer, so without the padding its last letter would remain
    // after the new name's end.
    EXPECT_EQ(Bytes(128 - 5, 0), Bytes(Slot(0) + 16 + 5, Slot(0) + 144)) << "zero-padded to 128";
    // The record must still name what the slot holds.
    WNR_CONTAINER_INFO stale = c;
    // The index is still right but the name is not, which is how a record kept from before another
    // rename would look.
    std::strcpy(stale.name, "other");
    EXPECT_EQ(WNR_NTE_NOT_FOUND, wnrTokenModifyContainerName(&device, &stale, "x"));
    EXPECT_EQ(WNR_NTE_BAD_LEN, wnrTokenModifyContainerName(&device, &c, std::string(128, 'z').c_str()));
    // Slots run from 0 to 3, so 4 is the first index outside the file.
    c.index = 4;
    EXPECT_EQ(WNR_NTE_NOT_FOUND, wnrTokenModifyContainerName(&device, &c, "x"));
    EXPECT_EQ(kWnrNullArgument, wnrTokenModifyContainerName(&device, nullptr, "x"));
    // A free slot is not refused.
    WNR_CONTAINER_INFO freeSlot = Named("whatever");
    // Slot 3 was never used. Renaming succeeds on it although its name does not match, whereas
    // changing the ID of the same slot is refused at the end of this test.
    freeSlot.index = 3;
    EXPECT_EQ(WNR_OK, wnrTokenModifyContainerName(&device, &freeSlot, "named"));

    c.index = 0;
    const Bytes id = H("0102030405");
    ASSERT_EQ(WNR_OK, wnrTokenModifyContainerID(&device, &c, id.data(), 5));
    EXPECT_EQ(Bytes(Slot(0) + 144, Slot(0) + 149), id);
    // The ID field is 126 bytes long: five of ID and 121 zeros, ending just before the key size
    // codes at 270. An ID of 127 bytes would overwrite the first code.
    EXPECT_EQ(Bytes(121, 0), Bytes(Slot(0) + 149, Slot(0) + 270));
    EXPECT_EQ(id, Bytes(c.id, c.id + 5));
    const Bytes longId(127, 0x33);
    EXPECT_EQ(WNR_NTE_BAD_LEN, wnrTokenModifyContainerID(&device, &c, longId.data(), 127));
    // 261 cut to eight bits would be 5 and look valid, so the limit must be applied to the full
    // value. It must also come before any copying, since longId holds only 127 bytes.
    EXPECT_EQ(WNR_NTE_BAD_LEN, wnrTokenModifyContainerID(&device, &c, longId.data(), 256 + 5));
    EXPECT_EQ(WNR_OK, wnrTokenModifyContainerID(&device, &c, longId.data(), 126));
    EXPECT_EQ(WNR_NTE_NOT_FOUND, wnrTokenModifyContainerID(&device, &freeSlot, id.data(), 5)) << "a free slot";
}

TEST_P(Containers, KeyPairAndCertificateMarks)
{
    WNR_CONTAINER_INFO c;
    ASSERT_EQ(WNR_OK, New("marks", &c));
    // The size codes are set in the record first, because setting a pair's flag stores that pair's
    // code in the slot as well.
    c.keySize1 = 2;
    c.keySize2 = 1;
    ASSERT_EQ(WNR_OK, wnrSetContainerKeyPairFlag(&device, &c, 1));
    ASSERT_EQ(WNR_OK, wnrSetContainerKeyPairFlag(&device, &c, 2));
    // The certificate call takes the flags through a pointer and not from a record, so the updated
    // byte is carried along here and put back into c before the record is used again.
    std::uint8_t flags = c.flags;
    ASSERT_EQ(WNR_OK, wnrSetContainerCertFlag(&device, c.index, 1, &flags));
    // As with key pairs, any number other than 1 means the second one: 7 sets bit 0x20.
    ASSERT_EQ(WNR_OK, wnrSetContainerCertFlag(&device, c.index, 7, &flags));
    c.flags = flags;
    // Pairs 1 and 2 give 01 and 02, certificates 1 and 2 give 10 and 20, together 33. The
    // deletions below take away 10, then 01, then 02, which leaves 20.
    EXPECT_EQ(0x33, Slot(0)[3]);
    EXPECT_EQ(2, Slot(0)[270]);
    EXPECT_EQ(1, Slot(0)[271]);

    ASSERT_EQ(WNR_OK, wnrTokenDeleteContainerCert(&device, &c, 1));
    EXPECT_EQ(0x23, Slot(0)[3]) << "only the certificate's bit";
    EXPECT_EQ(2, Slot(0)[270]);
    ASSERT_EQ(WNR_OK, wnrTokenDeleteContainerKeyPair(&device, &c, 1));
    EXPECT_EQ(0x22, Slot(0)[3]);
    EXPECT_EQ(0, Slot(0)[270]) << "the bit and the stored code";
    EXPECT_EQ(0, c.keySize1);
    EXPECT_EQ(0, c.storedKeySize1);
    ASSERT_EQ(WNR_OK, wnrTokenDeleteContainerKeyPair(&device, &c, 5));
    EXPECT_EQ(0x20, Slot(0)[3]) << "any other number is pair 2";
    EXPECT_EQ(0, Slot(0)[271]);
    const std::vector<WNR_CONTAINER_INFO> listed = List();
    ASSERT_EQ(1u, listed.size());
    EXPECT_EQ(0, std::memcmp(&listed[0], &c, sizeof c)) << "the caller's record follows the slot";

    // A failed write leaves the caller's record as it was.
    for (std::size_t n = 2; n <= 4; ++n)  // the UPDATE BINARY's three tries
        card.failAt[card.sent.size() + n] = 0x6581;
    EXPECT_EQ(0x6581u, wnrTokenDeleteContainerCert(&device, &c, 2));
    // Certificate 2's bit is still set, as it is on the card: the record may change only after the
    // write has succeeded.
    EXPECT_EQ(0x20, c.flags);
}

TEST_P(Containers, DeleteFreesTheSlotForANewContainer)
{
    WNR_CONTAINER_INFO c;
    ASSERT_EQ(WNR_OK, New("gone", &c));
    // Flags and a size code are set by hand, so the deletion has something to clear in these
    // fields.
    Slot(0)[3] = 0x33;
    Slot(0)[270] = 1;
    card.Clear();
    ASSERT_EQ(WNR_OK, wnrTokenDeleteContainer(&device, &c));
    EXPECT_EQ(Bytes(Slot(0), Slot(0) + 2), H("F14F")) << "marker and O stay";
    EXPECT_EQ(Bytes(Slot(0) + 2, Slot(0) + 4), H("0000"));
    // The slot's identifiers outlive the container, and the next one created there takes them
    // over.
    EXPECT_EQ(Bytes(Slot(0) + 4, Slot(0) + 16), Bytes(c.pubFid1, c.pubFid1 + 12)) << "identifiers stay";
    // Name, ID and both size codes go: 128 + 126 + 2 bytes.
    EXPECT_EQ(Bytes(256, 0), Bytes(Slot(0) + 16, Slot(0) + 272));
    const std::vector<std::string> sent = card.Hexes();
    std::vector<std::string> deletes;
    // Picks out the DELETE commands. Ten hex digits are the five header bytes, so what is left of
    // 00E4020002CB01 is CB01.
    for (const std::string& s : sent)
        if (s.rfind("00E40200", 0) == 0)
            deletes.push_back(s.substr(10));
    if (GetParam().maker) {
        EXPECT_TRUE(deletes.empty());
    } else {
        // Certificate, private key, public key of pair 1, then of pair 2; none exists here.
        EXPECT_EQ((std::vector<std::string>{"CB01", "AB02", "AB01", "CB02", "AB04", "AB03"}), deletes);
    }
    EXPECT_TRUE(List().empty());
    WNR_CONTAINER_INFO again;
    ASSERT_EQ(WNR_OK, New("gone", &again));
    // The old name no longer counts as a duplicate, and the freed slot is the first one taken
    // again.
    EXPECT_EQ(0, again.index);
}

INSTANTIATE_TEST_SUITE_P(Families, Containers,
                         ::testing::Values(Family{"maker", 20, true}, Family{"display", 34, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only three of the six files are present, so the first deletion meets both existing and missing
// ones and must still succeed.
TEST(ContainersDisplay, KeyFilesAreDeletedAndOnlyMissingOnesPassedOver)
{
    CFakeCard card;
    card.files[0xAB99] = cardtest::FreshSlots(false);
    card.files[0xAB01] = Bytes(4, 0);
    card.files[0xAB02] = Bytes(4, 0);
    card.files[0xCB01] = Bytes(7, 0);
    WNR_DEVICE_INFO device = CFakeCard::Device(34);
    WNR_CONTAINER_INFO c;
    std::memset(&c, 0, sizeof c);
    std::strcpy(c.name, "keys");
    ASSERT_EQ(WNR_OK, wnrTokenNewContainer(&device, &c));
    ASSERT_EQ(WNR_OK, wnrTokenDeleteContainer(&device, &c));
    EXPECT_EQ(0u, card.files.count(0xAB01));
    EXPECT_EQ(0u, card.files.count(0xCB01));

    ASSERT_EQ(WNR_OK, wnrTokenNewContainer(&device, &c));
    // Refuses DELETE for identifiers ending in 02. CB01 is tried first, so AB02, the private key
    // of pair 1, is the first to be refused; other commands still reach the fake card.
    card.responder = [](const Bytes& a) -> std::optional<Reply> {
        if (a[1] == 0xE4 && a[6] == 0x02)
            return Reply{{}, 0x6982};
        return std::nullopt;
    };
    EXPECT_EQ(0x6982u, wnrTokenDeleteContainer(&device, &c));
    // The key files are deleted before the slot is freed. An error other than a missing file stops
    // the work in between, so the container remains listed and its deletion can be tried again.
    EXPECT_EQ('U', card.files[0xAB99][2]) << "the slot stays in use";
}

}  // namespace
