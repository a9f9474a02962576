// Symmetric keys of the shipped library against the virtual key: the import records of
// every algorithm as the key receives them, the slot directory in AB88 (the lowest free
// slot, a full directory refused before any key command, a refused generation given
// back), reading, renaming, deleting (the record zeroed, the key no longer read) and
// reusing slots, the on-card cipher against published results with CBC carried across
// steps, and the on-card hash against published digests. The display family has none of
// it.
#include "vkey_card_fixture.h"

#include <algorithm>

namespace {

using tokentest::Bytes;
using testdata::FromHex;
using testdata::ToHex;
namespace proto = vkey::protocol;

// The helpers work on a device record the test obtained from Key(), and most tests follow one
// pattern: drain the trace, make a library call, then compare the exact commands it caused. A
// command sent by a helper lands in the same trace, so calls to SetBitmap or ReadDirectory between
// the drain and the check change what the check sees.
class SymKeys : public tokentest::CVkeyCardTest {
protected:
    static WNR_SYMKEY_INFO Record(std::uint8_t algorithm, std::uint8_t flag, const std::string& name = "k")
    {
        WNR_SYMKEY_INFO r;
        // Zeroing the whole record sets the slot to 0 and also terminates the name, because the
        // copy below writes only the characters. A name must therefore stay shorter than the
        // field, and nothing here checks that.
        std::memset(&r, 0, sizeof r);
        r.algorithm = algorithm;
        r.flag = flag;
        std::memcpy(r.name, name.data(), name.size());
        // A marker in the caller's own attribute bytes, not part of the key value. The import test
        // looks for 0x42 again in the listing.
        r.value[0] = 0x42;
        return r;
    }

    // The record is passed non-const because the library reports the slot it chose in record.slot.
    // The length is narrowed to one byte, so a value must stay below 256 bytes.
    static WNR_STATUS Import(WNR_DEVICE_INFO& key, WNR_SYMKEY_INFO& record, const std::string& valueHex)
    {
        const Bytes value = FromHex(valueHex);
        return wnrTokenWriteSymKey(&key, &record, value.data(), static_cast<std::uint8_t>(value.size()));
    }

    // The count goes in as the room for eight records, one per slot, and comes back as the number
    // filled. Free slots are left out, so an index in the result equals the slot number only while
    // the used slots have no gap before them. EXPECT is used since a fatal ASSERT cannot stand in
    // a function that returns a value.
    static std::vector<WNR_SYMKEY_INFO> List(WNR_DEVICE_INFO& key)
    {
        std::vector<WNR_SYMKEY_INFO> records(8);
        std::uint32_t count = 8;
        EXPECT_EQ(WNR_OK, wnrTokenListSymKey(&key, records.data(), &count));
        records.resize(count);
        return records;
    }

    // Overwrites only byte 0 of the directory, where bit n stands for slot n. The slots it marks
    // get no key and no record, which is enough to steer the choice of a free slot. A failed
    // ASSERT leaves only this helper, and the calling test goes on.
    static void SetBitmap(WNR_DEVICE_INFO& key, std::uint8_t bitmap)
    {
        const std::uint8_t file[2] = {0xAB, 0x88};
        ASSERT_EQ(WNR_OK, wnrTokenSelectEF(&key, file));
        ASSERT_EQ(WNR_OK, wnrTokenUpdateBinary(&key, 0, 1, &bitmap));
    }

    // Reads raw bytes past the library's own parsing. Byte 0 is the bitmap and the 258-byte
    // records follow it, so slot n starts at 1 + 258 * n: slot 0 at 1, slot 1 at 259, slot 7 at
    // 1807.
    static Bytes ReadDirectory(WNR_DEVICE_INFO& key, std::uint32_t offset, std::uint32_t length)
    {
        const std::uint8_t file[2] = {0xAB, 0x88};
        EXPECT_EQ(WNR_OK, wnrTokenSelectEF(&key, file));
        Bytes out(length);
        EXPECT_EQ(WNR_OK, wnrTokenReadBinary(&key, offset, length, out.data()));
        return out;
    }

    // The commands of the trace that begin with the given header (hex).
    std::vector<std::string> Commands(const std::string& header)
    {
        // Trace() hands out what was sent since it was last called and empties it. Commands that
        // do not match the header are therefore lost too, and a second call with another header
        // sees only later traffic.
        std::vector<std::string> out;
        for (const std::string& apdu : Trace())
            if (apdu.compare(0, header.size(), header) == 0)
                out.push_back(apdu);
        return out;
    }
};

// One import and the command body expected for it. The row's position in the table is also the
// slot it must land in.
struct ImportRow {
    std::uint8_t algorithm;
    std::uint8_t flag;
    const char* value;
    const char* record;   // what follows 00 AA P1 slot Lc
};

// Each record is the value padded with zeros to 24 bytes for algorithms below 20 and to 32 bytes
// from 20 up, then four bytes: the length in units of eight, ff for flag 0 or 00 for flag 1, and
// two zeros. Algorithm 4 has 16 bytes and flag 1, so it gets eight zero bytes and 02 00 00 00;
// algorithm 21 has 24 bytes and flag 0, so it ends in 03 ff 00 00.
const ImportRow kImports[] = {
    {3, 0, "133457799bbcdff1", "133457799bbcdff1" "00000000000000000000000000000000" "01ff0000"},
    {4, 1, "0123456789abcdef23456789abcdef01", "0123456789abcdef23456789abcdef01" "0000000000000000" "02000000"},
    {5, 0, "0123456789abcdef23456789abcdef01456789abcdef0123",
     "0123456789abcdef23456789abcdef01456789abcdef0123" "03ff0000"},
    {20, 1, "000102030405060708090a0b0c0d0e0f",
     "000102030405060708090a0b0c0d0e0f" "00000000000000000000000000000000" "02000000"},
    {21, 0, "000102030405060708090a0b0c0d0e0f1011121314151617",
     "000102030405060708090a0b0c0d0e0f1011121314151617" "0000000000000000" "03ff0000"},
    {22, 1, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f" "04000000"},
};

TEST_P(SymKeys, ImportRecordsOfEveryAlgorithm)
{
    WNR_DEVICE_INFO key = Key();
    // Nothing is deleted between the rounds, so the lowest free slot climbs with the index from 0
    // to 5. The expected command writes the slot as "0" plus one digit, which holds for slots up
    // to 9.
    for (std::uint8_t slot = 0; slot < std::size(kImports); ++slot) {
        const ImportRow& row = kImports[slot];
        WNR_SYMKEY_INFO record = Record(row.algorithm, row.flag, "key" + std::to_string(slot));
        ASSERT_EQ(WNR_OK, Import(key, record, row.value)) << int(row.algorithm);
        EXPECT_EQ(slot, record.slot);
        const std::string p1 = row.algorithm < 20 ? "03" : "04";
        // Lc counts the padded value and its four trailing bytes: 24 + 4 = 28 is 1c, and 32 + 4 =
        // 36 is 24.
        const std::string lc = row.algorithm < 20 ? "1c" : "24";
        std::vector<vkey::protocol::TraceRecord> trace;
        ASSERT_EQ(0u, m_control.Trace(m_serial, true, trace));
        // The search takes the first command with instruction AA, so it relies on the imports of
        // earlier rounds having left the trace already.
        auto import = std::find_if(trace.begin(), trace.end(), [](const vkey::protocol::TraceRecord& r) {
            return r.kind == "apdu" && r.clear.size() > 2 && r.clear[1] == 0xAA;
        });
        ASSERT_NE(trace.end(), import);
        EXPECT_EQ("00aa" + p1 + "0" + std::to_string(slot) + lc + row.record, ToHex(import->clear));
        // The clear form starts with class 00. The class 80 on the wire shows that the command was
        // transformed before it was sent.
        EXPECT_EQ(0x80, import->wire[0]) << "the key travels line-encrypted";
    }
    const std::vector<WNR_SYMKEY_INFO> listed = List(key);
    // Fatal on purpose: the loop below indexes kImports by the listing's size and would run past
    // the table if more records came back.
    ASSERT_EQ(std::size(kImports), listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(i, listed[i].slot);
        EXPECT_EQ(kImports[i].algorithm, listed[i].algorithm);
        EXPECT_EQ(kImports[i].flag, listed[i].flag);
        EXPECT_EQ("key" + std::to_string(i), std::string(listed[i].name));
        EXPECT_EQ(0x42, listed[i].value[0]);
    }
    // Refused before any command: an algorithm of neither family, a value of another
    // length than the algorithm's.
    Trace();
    // Eight bytes would suit algorithm 3, so only the algorithm number can be the reason for this
    // refusal. The next case turns it round: algorithm 22 is known, but it takes 32 bytes and gets
    // 16.
    WNR_SYMKEY_INFO other = Record(7, 1);
    EXPECT_EQ(WNR_STATUS_SYMKEY_ALGORITHM, Import(key, other, "0001020304050607"));
    WNR_SYMKEY_INFO shortKey = Record(22, 1);
    EXPECT_EQ(WNR_NTE_BAD_DATA, Import(key, shortKey, "000102030405060708090a0b0c0d0e0f"));
    EXPECT_TRUE(Trace().empty());
}

TEST_P(SymKeys, SlotChoiceWithGapsAFullDirectoryAndARefusedGeneration)
{
    WNR_DEVICE_INFO key = Key();
    // 0x05 is binary 101, so slots 0 and 2 are taken and slot 1 is the lowest free one. Taking it
    // sets bit 1, and the bitmap becomes 0x07.
    SetBitmap(key, 0x05);
    Trace();
    WNR_SYMKEY_INFO record = Record(20, 1);
    ASSERT_EQ(WNR_OK, wnrTokenGenSymKey(&key, &record));
    EXPECT_EQ(1, record.slot);
    // The command carries 14 hex, which is 20, the record's algorithm, and then 01, the slot.
    EXPECT_EQ(std::vector<std::string>{"00a8140100"}, Commands("00a8"));
    EXPECT_EQ("07", ToHex(ReadDirectory(key, 0, 1)));

    // All eight bits are set, so no slot is left to choose. The two commands expected below are
    // the selection of AB88 and a read of its first byte.
    SetBitmap(key, 0xFF);
    Trace();
    EXPECT_EQ(WNR_ERROR_DISK_FULL, wnrTokenGenSymKey(&key, &record));
    EXPECT_EQ((std::vector<std::string>{"00a4000002ab88", "00b0000001"}), Trace()) << "nothing but the bitmap read";

    // The card refuses the generation: the slot is given back and its record zeroed.
    SetBitmap(key, 0x7F);
    Trace();
    ASSERT_EQ(0u, m_control.Script(m_serial, proto::ScriptKind::StatusWord, 7, 0x6A84)) << m_control.LastMessage();
    // Only bit 7 is clear in 0x7F, so the generation has to pick slot 7. The card's status word
    // comes back to the caller unchanged, and record.slot already holds 7 although the call
    // failed.
    record = Record(22, 1, "refused");
    EXPECT_EQ(0x6A84u, wnrTokenGenSymKey(&key, &record));
    EXPECT_EQ(7, record.slot);
    // Bit 7 must be clear again. If it stayed set, the slot would count as used without holding a
    // key, and with this bitmap the directory would be full.
    EXPECT_EQ("7f", ToHex(ReadDirectory(key, 0, 1)));
    EXPECT_EQ(ToHex(Bytes(130, 0)), ToHex(ReadDirectory(key, 1 + 258 * 7, 130)));
}

TEST_P(SymKeys, ReadRenameDeleteAndReuse)
{
    WNR_DEVICE_INFO key = Key();
    const std::string value = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    WNR_SYMKEY_INFO readable = Record(22, 1, "readable");
    ASSERT_EQ(WNR_OK, Import(key, readable, value));
    WNR_SYMKEY_INFO kept = Record(20, 0, "kept");
    ASSERT_EQ(WNR_OK, Import(key, kept, "000102030405060708090a0b0c0d0e0f"));
    Trace();

    std::uint8_t out[32] = {};
    // One byte less than the 32-byte key needs. The refused call puts the needed size into
    // outLength, and the second call passes that same variable back as its room.
    std::uint8_t outLength = 31;
    EXPECT_EQ(WNR_NTE_BAD_KEY, wnrTokenReadSymKey(&key, &readable, out, &outLength));
    EXPECT_EQ(32, outLength);
    ASSERT_EQ(WNR_OK, wnrTokenReadSymKey(&key, &readable, out, &outLength));
    EXPECT_EQ(value, ToHex(out, 32));
    EXPECT_EQ(std::vector<std::string>{"00fb040020"}, Commands("00fb")) << "Le is the key's length, and a key that "
                                                                          "would not fit is not fetched";
    outLength = 32;
    // Here the card itself answers, with 6985. Flag 0 became the ff byte behind the key length
    // when the key was imported.
    EXPECT_EQ(0x6985u, wnrTokenReadSymKey(&key, &kept, out, &outLength)) << "imported with flag 0: never read out";

    const std::string name = "renamed";
    // The last argument chooses the field to change: 1 the name, 2 the attribute bytes. 3 is
    // neither and is refused before any UPDATE BINARY (00d6) goes out.
    EXPECT_EQ(WNR_ERROR_BAD_ARGUMENTS,
              wnrTokenModifySymKey(&key, &readable, reinterpret_cast<const std::uint8_t*>(name.data()), 7, 3));
    EXPECT_TRUE(Commands("00d6").empty());
    ASSERT_EQ(WNR_OK, wnrTokenModifySymKey(&key, &readable, reinterpret_cast<const std::uint8_t*>(name.data()), 7, 1));
    // A successful rename also changes the caller's record, so it agrees with the directory
    // without a new listing.
    EXPECT_EQ(name, std::string(readable.name));
    const Bytes attributes = FromHex("0a0b0c");
    ASSERT_EQ(WNR_OK, wnrTokenModifySymKey(&key, &readable, attributes.data(), 3, 2));
    std::vector<WNR_SYMKEY_INFO> listed = List(key);
    ASSERT_EQ(2u, listed.size());
    EXPECT_EQ(name, std::string(listed[0].name));
    EXPECT_EQ("0a0b0c00", ToHex(listed[0].value, 4));

    ASSERT_EQ(WNR_OK, wnrTokenDeleteSymKey(&key, &readable));
    // Two reads of 129 bytes cover offsets 1 to 258, which is the whole record of slot 0. The
    // record of slot 1 begins at 259 and must survive.
    EXPECT_EQ(ToHex(Bytes(129, 0)), ToHex(ReadDirectory(key, 1, 129))) << "the record is wiped";
    EXPECT_EQ(ToHex(Bytes(129, 0)), ToHex(ReadDirectory(key, 130, 129)));
    EXPECT_EQ(WNR_NTE_NOT_FOUND, wnrTokenReadSymKey(&key, &readable, out, &outLength));
    // The trace was last emptied by the 00d6 check above, so the earlier reads of both keys no
    // longer count here. The refusal comes from the cleared bit in the bitmap.
    EXPECT_TRUE(Commands("00fb").empty()) << "a free slot is never read";
    EXPECT_EQ(WNR_NTE_NOT_FOUND,
              wnrTokenModifySymKey(&key, &readable, reinterpret_cast<const std::uint8_t*>(name.data()), 7, 1));
    listed = List(key);
    ASSERT_EQ(1u, listed.size());
    // Slot 1 now stands at index 0 of the listing, so callers must go by the slot field and not by
    // the position.
    EXPECT_EQ(1, listed[0].slot);
    WNR_SYMKEY_INFO reused = Record(3, 1);
    ASSERT_EQ(WNR_OK, wnrTokenGenSymKey(&key, &reused));
    EXPECT_EQ(0, reused.slot);

    // Slot numbers above 7 are refused before anything goes to the key.
    WNR_SYMKEY_INFO eight = Record(20, 1);
    eight.slot = 8;
    Trace();
    EXPECT_EQ(WNR_ERROR_BAD_ARGUMENTS, wnrTokenReadSymKey(&key, &eight, out, &outLength));
    EXPECT_EQ(WNR_ERROR_BAD_ARGUMENTS, wnrTokenDeleteSymKey(&key, &eight));
    EXPECT_EQ(WNR_ERROR_BAD_ARGUMENTS, wnrTokenModifySymKey(&key, &eight, attributes.data(), 3, 1));
    EXPECT_EQ(WNR_ERROR_BAD_ARGUMENTS, wnrTokenSymInit(&key, &eight, 0x81, 1, nullptr, 0));
    EXPECT_TRUE(Trace().empty());
    // With no buffer and no room the call reports how many records it would return: the kept key
    // in slot 1 and the new one in slot 0.
    std::uint32_t count = 0;
    EXPECT_EQ(WNR_ERROR_MORE_DATA, wnrTokenListSymKey(&key, nullptr, &count));
    EXPECT_EQ(2u, count) << "a listing never writes past the caller's room";
}

// One published cipher example. The key is imported once per row, and both directions run on it
// with the same template.
struct CipherRow {
    const char* name;
    std::uint8_t algorithm;
    std::uint8_t mode;   // 1 ECB, 2 CBC
    const char* key;
    const char* iv;
    const char* plain;
    const char* cipher;
    // Tag 80 is followed by a code for cipher and mode, tag 83 by the slot and, for CBC, tag 87 by
    // the IV, with no length bytes between them. The CBC row has 5 + 16 = 21 bytes, so its Lc is
    // 15 hex.
    const char* mse;     // the template the key receives (slot 0)
};

// FIPS 197 C.1, SP 800-38A F.2.1, SP 800-67 (three-key TDEA) and the classic DES example.
const CipherRow kCiphers[] = {
    {"aes128_ecb", 20, 1, "000102030405060708090a0b0c0d0e0f", "", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a", "80048300"},
    {"aes128_cbc", 20, 2, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7",
     "8005830087000102030405060708090a0b0c0d0e0f"},
    {"tdes3_ecb", 5, 1, "0123456789abcdef23456789abcdef01456789abcdef0123", "",
     "54686520717566636b2062726f776e20666f78206a756d70", "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900",
     "80018300"},
    {"des_ecb", 3, 1, "133457799bbcdff1", "", "0123456789abcdef", "85e813540f0ab405", "80018300"},
};

// The direction byte of the MSE (P1 as the caller gives it, as the PKCS#11 module's token
// layer passes it and as ISO 7816-8 defines it): 0x81 (verification, encipherment)
// enciphers, 0x41 (computation, decipherment) deciphers, on the maker's cipher as on the
// display applet's.
constexpr std::uint8_t kEncipher = 0x81;
constexpr std::uint8_t kDecipher = 0x41;

TEST_P(SymKeys, OnCardCipherGivesPublishedResultsAcrossSteps)
{
    WNR_DEVICE_INFO key = Key();
    for (const CipherRow& row : kCiphers) {
        WNR_SYMKEY_INFO record = Record(row.algorithm, 1);
        ASSERT_EQ(WNR_OK, Import(key, record, row.key)) << row.name;
        // The expected templates name slot 0 outright. Each row therefore deletes its key at the
        // end, so that the next import finds slot 0 free again.
        ASSERT_EQ(0, record.slot);
        const Bytes iv = FromHex(row.iv);
        const Bytes plain = FromHex(row.plain);
        for (bool encrypt : {true, false}) {
            Trace();
            ASSERT_EQ(WNR_OK, wnrTokenSymInit(&key, &record, encrypt ? kEncipher : kDecipher, row.mode,
                                              iv.empty() ? nullptr : iv.data(), static_cast<std::uint8_t>(iv.size())))
                << row.name;
            const std::string mse = row.mse;
            // Taking the first traced command also shows that SymInit sends nothing ahead of the
            // MSE. Reading the trace here empties it, so the first step below finds its own
            // command at index 0.
            EXPECT_EQ(std::string("0022") + (encrypt ? "81" : "41") + "b8" + ToHex(Bytes{std::uint8_t(mse.size() / 2)}) + mse,
                      Trace().at(0))
                << row.name << ": P1 as given";
            const Bytes in = encrypt ? plain : FromHex(row.cipher);
            // Two steps where the data allow: the second chains on the first.
            const std::size_t half = in.size() >= 32 ? in.size() / 2 : in.size();
            std::string got;
            // There is no new SymInit between the steps. The second CBC step gives the published
            // result only if the key kept the last cipher block of the first one as its chaining
            // value.
            for (std::size_t at = 0; at < in.size(); at += half) {
                std::uint8_t out[255] = {};
                std::uint32_t outLength = sizeof out;
                ASSERT_EQ(WNR_OK, wnrTokenSymUpdate(&key, in.data() + at, static_cast<std::uint32_t>(half), out, &outLength));
                got += ToHex(out, outLength);
                EXPECT_EQ("002b8086" + ToHex(Bytes{std::uint8_t(half)}) + ToHex(in.data() + at, half), Trace().at(0))
                    << row.name << ": the data go as they are";
            }
            EXPECT_EQ(encrypt ? row.cipher : row.plain, got) << row.name << (encrypt ? " encipher" : " decipher");
        }
        ASSERT_EQ(WNR_OK, wnrTokenDeleteSymKey(&key, &record));
    }
    Bytes big(256, 0x11);
    std::uint8_t out[256];
    // The room is checked before the input length: 256 bytes into 255 gives MORE_DATA. With room
    // enough, the same input is refused as BAD_DATA, being more than the one-byte Lc of a short
    // command can express.
    std::uint32_t outLength = 255;
    EXPECT_EQ(WNR_ERROR_MORE_DATA, wnrTokenSymUpdate(&key, big.data(), 256, out, &outLength));
    EXPECT_EQ(255u, outLength) << "the length is left alone";
    outLength = 256;
    EXPECT_EQ(WNR_NTE_BAD_DATA, wnrTokenSymUpdate(&key, big.data(), 256, out, &outLength));
    Trace();
    // 255 bytes pass the library's own checks and go out with Lc ff. They are 15 blocks of 16 and
    // 15 bytes over, and the card answers 6700.
    EXPECT_EQ(0x6700u, wnrTokenSymUpdate(&key, big.data(), 255, out, &outLength)) << "not whole blocks";
    EXPECT_EQ("002b8086ff", Trace().at(0).substr(0, 10));
}

// FIPS-197 C.1 by the direction byte alone: 0x81 gives the published cipher text, 0x41
// the plain text back, and 0x41 over the plain text is not the published result (the key
// deciphers it), so neither side ignores or swaps the byte.
TEST_P(SymKeys, MseDirectionByteChoosesEncipherOrDecipher)
{
    WNR_DEVICE_INFO key = Key();
    WNR_SYMKEY_INFO record = Record(20, 1);
    ASSERT_EQ(WNR_OK, Import(key, record, "000102030405060708090a0b0c0d0e0f"));
    const Bytes plain = FromHex("00112233445566778899aabbccddeeff");
    const Bytes cipher = FromHex("69c4e0d86a7b0430d8cdb78070b4c55a");
    // Each run sends one MSE and one cipher command, so a trace taken after it holds exactly two
    // entries. Mode 1 is ECB, which needs no IV and keeps the runs independent of each other.
    auto run = [&](std::uint8_t p1, const Bytes& in) {
        EXPECT_EQ(WNR_OK, wnrTokenSymInit(&key, &record, p1, 1, nullptr, 0));
        std::uint8_t out[16] = {};
        std::uint32_t outLength = sizeof out;
        EXPECT_EQ(WNR_OK, wnrTokenSymUpdate(&key, in.data(), 16, out, &outLength));
        return ToHex(out, outLength);
    };
    Trace();
    EXPECT_EQ(ToHex(cipher), run(kEncipher, plain));
    EXPECT_EQ((std::vector<std::string>{"002281b80480048300", "002b808610" + ToHex(plain)}), Trace());
    EXPECT_EQ(ToHex(plain), run(kDecipher, cipher));
    EXPECT_EQ((std::vector<std::string>{"002241b80480048300", "002b808610" + ToHex(cipher)}), Trace());
    EXPECT_NE(ToHex(cipher), run(kDecipher, plain));
}

TEST_P(SymKeys, OnCardHash)
{
    WNR_DEVICE_INFO key = Key(false);
    const std::string abc = "abc";
    const auto* data = reinterpret_cast<const std::uint8_t*>(abc.data());
    const struct {
        // The numbers follow from the digests of "abc": 0 is SHA-1, 1 is SHA-256 and 2 is MD5. The
        // same number is sent as P1.
        std::uint32_t algorithm;
        const char* digest;
    } rows[] = {
        {0, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {2, "900150983cd24fb0d6963f7d28e17f72"},
    };
    for (const auto& row : rows) {
        Trace();
        ASSERT_EQ(WNR_OK, wnrTokenHashInit(&key, row.algorithm));
        // The message is split into "a" and "bc", so the digest comes out right only if the key
        // carries the hash state from one command to the next.
        ASSERT_EQ(WNR_OK, wnrTokenUpdate(&key, data, 1));
        ASSERT_EQ(WNR_OK, wnrTokenUpdate(&key, data + 1, 2));
        std::uint8_t digest[64] = {};
        // One byte below the shortest digest here, MD5 with 16, so the same value is too small for
        // all three rows.
        std::uint32_t digestLength = 15;
        EXPECT_EQ(WNR_ERROR_MORE_DATA, wnrTokenHashFinal(&key, digest, &digestLength));
        EXPECT_EQ(std::string(row.digest).size() / 2, digestLength);
        const std::vector<std::string> sent = Trace();
        ASSERT_EQ(4u, sent.size());
        const std::string p1 = "0" + std::to_string(row.algorithm);
        EXPECT_EQ("00ba" + p1 + "5a00", sent[0]);
        EXPECT_EQ("00ba" + p1 + "ab0161", sent[1]) << "(the trace shows the short form)";
        // The closing command went out although the buffer was too small, so the card's hash run
        // is over. A caller cannot simply repeat HashFinal with more room.
        EXPECT_EQ("00ba" + p1 + "ff00", sent[3]);
        // The digest was taken by the refused call: a new run gives it to a buffer that fits.
        ASSERT_EQ(WNR_OK, wnrTokenHashInit(&key, row.algorithm));
        ASSERT_EQ(WNR_OK, wnrTokenUpdate(&key, data, 3));
        digestLength = sizeof digest;
        ASSERT_EQ(WNR_OK, wnrTokenHashFinal(&key, digest, &digestLength));
        EXPECT_EQ(row.digest, ToHex(digest, digestLength));
    }
    // One past the last algorithm number used above.
    EXPECT_EQ(WNR_NTE_BAD_DATA, wnrTokenHashInit(&key, 3));
    const Bytes tooLong(513, 0x61);
    EXPECT_EQ(WNR_NTE_BAD_DATA, wnrTokenUpdate(&key, tooLong.data(), 513));
}

#ifdef ZEUK_CARD_KEYS_MASS_STORAGE
// Only one branch of this #ifdef is built, so a binary runs the SymKeys tests for the mass storage
// key or for the HID key, not for both. The generator turns the type's name into the test's
// suffix.
INSTANTIATE_TEST_SUITE_P(Keys, SymKeys, ::testing::Values(tokentest::VkeyKeyType{"mass", 36}),
                         [](const ::testing::TestParamInfo<tokentest::VkeyKeyType>& info) { return info.param.name; });

// The display family has neither secret keys nor data objects.
class DisplayKey : public tokentest::CVkeyCardTest {};

// Listing succeeds with a count of zero, so a caller can enumerate any key without treating this
// family apart. The operations on a single key or object report an unsupported feature instead.
TEST_P(DisplayKey, HasNoSymmetricKeysNorDataObjects)
{
    WNR_DEVICE_INFO key = Key(false);
    WNR_SYMKEY_INFO keys[8];
    std::uint32_t count = 8;
    EXPECT_EQ(WNR_OK, wnrTokenListSymKey(&key, keys, &count));
    EXPECT_EQ(0u, count);
    WNR_DATA_OBJECT objects[63];
    count = 63;
    EXPECT_EQ(WNR_OK, wnrTokenListDataObject(&key, objects, &count));
    EXPECT_EQ(0u, count);
    WNR_SYMKEY_INFO record;
    std::memset(&record, 0, sizeof record);
    // Algorithm 20 with a 16-byte value and slot 0 is a valid request on the other keys, so the
    // refusals below come from the key's family and not from bad arguments.
    record.algorithm = 20;
    const std::uint8_t value[16] = {};
    std::uint8_t out[32];
    std::uint8_t outLength = sizeof out;
    std::uint32_t length = sizeof out;
    std::uint8_t block = 1;
    const WNR_STATUS unsupported = WNR_SCARD_E_UNSUPPORTED_FEATURE;
    EXPECT_EQ(unsupported, wnrTokenGenSymKey(&key, &record));
    EXPECT_EQ(unsupported, wnrTokenWriteSymKey(&key, &record, value, 16));
    EXPECT_EQ(unsupported, wnrTokenReadSymKey(&key, &record, out, &outLength));
    EXPECT_EQ(unsupported, wnrTokenModifySymKey(&key, &record, value, 4, 1));
    EXPECT_EQ(unsupported, wnrTokenDeleteSymKey(&key, &record));
    EXPECT_EQ(unsupported, wnrTokenSymInit(&key, &record, 0x41, 1, nullptr, 0));
    EXPECT_EQ(unsupported, wnrTokenSymUpdate(&key, value, 16, out, &length));
    WNR_DATA_OBJECT object;
    std::memset(&object, 0, sizeof object);
    object.startBlock = 1;
    EXPECT_EQ(unsupported, wnrTokenReadDataObject(&key, &object, nullptr, &length));
    EXPECT_EQ(unsupported, wnrTokenWriteDataObject(&key, &block, value, 16));
    EXPECT_EQ(unsupported, wnrTokenDeleteDataObject(&key, &block));
    // The trace was not drained after Key(false), so this covers the two listings as well: their
    // zero counts are given without asking the card.
    EXPECT_TRUE(Trace().empty());
}

INSTANTIATE_TEST_SUITE_P(Keys, DisplayKey, ::testing::Values(tokentest::VkeyKeyType{"display", 34}),
                         [](const ::testing::TestParamInfo<tokentest::VkeyKeyType>& info) { return info.param.name; });
#else
// The build without mass storage runs the same SymKeys tests on the HID key type and has no
// display key tests.
INSTANTIATE_TEST_SUITE_P(Keys, SymKeys, ::testing::Values(tokentest::VkeyKeyType{"hid", 20}),
                         [](const ::testing::TestParamInfo<tokentest::VkeyKeyType>& info) { return info.param.name; });
#endif

}  // namespace
