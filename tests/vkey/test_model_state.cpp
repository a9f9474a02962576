// A key's whole state saved and loaded: the same key comes back (card, selection, frames
// half-sent, answers waiting, scripts, session), and Load refuses anything else cleanly,
// every prefix of a saved state and damaged bytes included.
#include "model_host.h"

namespace vkeytest {
namespace {

std::unique_ptr<vkey::CVirtualKey> Reload(const vkey::CVirtualKey& key)
{
    std::string error;
    auto again = vkey::CVirtualKey::Load(key.Save(), DefaultSettings(), error);
    EXPECT_NE(again, nullptr) << error;
    if (again) {
        EXPECT_EQ(again->Save(), key.Save());
    }
    return again;
}

struct RoundTripCase {
    uint8_t type;
    bool formatted;
};

class VkeyModelState : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(VkeyModelState, LoadOfSaveIsTheSameKey)
{
    auto key = NewKey(GetParam().type, GetParam().formatted);
    EXPECT_TRUE(key->TakeDirty()) << "a new key must be written once";
    EXPECT_FALSE(key->TakeDirty());
    const bool display = GetParam().type == 33 || GetParam().type == 34;
    if (GetParam().formatted) {
        const char* path[] = {display ? "00A4040010A000000077010303000000F100000002" : "00A40000023F00",
                              display ? "00A4010002ABAB" : "00A4000002DF01", "00A4000002EF01"};
        for (const char* apdu : path)
            ASSERT_EQ(Transmit(*key, apdu), "9000");
        EXPECT_FALSE(key->TakeDirty()) << "selecting changes nothing that must be kept";
        ASSERT_EQ(Transmit(*key, "00D6000003 414243"), "9000");
        EXPECT_TRUE(key->TakeDirty());
    }
    auto again = Reload(*key);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->Identity().serial, key->Identity().serial);
    EXPECT_EQ(again->Identity().model, key->Identity().model);
    EXPECT_EQ(again->Identity().inquiryText, key->Identity().inquiryText);
    EXPECT_EQ(again->Identity().usbProductId, key->Identity().usbProductId);
    EXPECT_FALSE(again->TakeDirty());
    // The selection came back too: the next read needs no SELECT.
    EXPECT_EQ(Transmit(*again, "00B0000003"), GetParam().formatted ? "4142439000" : Transmit(*key, "00B0000003"));
}
INSTANTIATE_TEST_SUITE_P(Types, VkeyModelState,
                         ::testing::Values(RoundTripCase{20, true}, RoundTripCase{21, false},
                                           RoundTripCase{35, true}, RoundTripCase{39, false},
                                           RoundTripCase{34, true}, RoundTripCase{33, false}));

TEST(VkeyModelStateTransient, HalfSentFramesWaitingAnswersAndScripts)
{
    auto key = NewKey(20, true);
    const Bytes f = HidFrame(H("00A4000002DF01"));
    key->HidWrite(f.data(), 8);   // header only: the data report is still to come
    key->ScriptStatusWord(2, 0x6A81);
    auto again = Reload(*key);
    ASSERT_NE(again, nullptr);
    again->HidWrite(f.data() + 8, 8);
    std::array<uint8_t, 8> r{};
    ASSERT_TRUE(again->HidRead(r));
    EXPECT_EQ(X(Bytes(r.begin(), r.end())), "9000000000000000");
    EXPECT_EQ(Transmit(*again, "00A4000002AB99"), "6A81");

    auto mass = NewKey(36, true);
    const Bytes frame = H("00F7000010");
    const Bytes w = VendorCdb(2, frame.size(), 0);
    std::vector<uint8_t> in;
    ASSERT_EQ(mass->Scsi(w.data(), w.size(), frame.data(), frame.size(), in, 0), vkey::ScsiResult::Good);
    auto massAgain = Reload(*mass);
    ASSERT_NE(massAgain, nullptr);
    const Bytes rd = VendorCdb(1, 64, 0);
    ASSERT_EQ(massAgain->Scsi(rd.data(), rd.size(), nullptr, 0, in, 64), vkey::ScsiResult::Good);
    EXPECT_EQ(X(Bytes(in.begin(), in.begin() + 8)), "00124B444D333732");
}

void ExpectRefused(const Bytes& state, const std::string& why)
{
    std::string error;
    // An exact-size copy, so a read past the end is caught by the sanitizer.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[state.size() + 1]);
    std::copy(state.begin(), state.end(), exact.get());
    const std::vector<uint8_t> copy(exact.get(), exact.get() + state.size());
    EXPECT_EQ(vkey::CVirtualKey::Load(copy, DefaultSettings(), error), nullptr) << why;
    EXPECT_FALSE(error.empty()) << why;
}

TEST(VkeyModelStateGarbage, EveryPrefixIsRefused)
{
    for (auto [type, formatted] : {std::pair<uint8_t, bool>{21, false}, {34, true}, {20, true}}) {
        auto key = NewKey(type, formatted);
        const Bytes saved = key->Save();
        // Every prefix of the smaller states; of the large maker layout every 61st and
        // the last few hundred (the parse of each prefix walks the whole tree).
        for (size_t n = 0; n < saved.size(); ++n) {
            if (saved.size() > 8192 && n % 61 != 0 && n + 300 < saved.size())
                continue;
            ExpectRefused(Bytes(saved.begin(), saved.begin() + n), "prefix " + std::to_string(n));
        }
    }
}

TEST(VkeyModelStateGarbage, DamagedStatesNeverCrash)
{
    auto key = NewKey(34, false);
    key->ScriptGetResponse(3);
    const Bytes saved = key->Save();
    ExpectRefused(Cat(saved, {0x00}), "a trailing byte");
    ExpectRefused({}, "empty");
    ExpectRefused(H("5A45564B0003"), "a header alone");
    Bytes laterVersion = saved;   // whole, so only the version can be what is refused
    laterVersion[4] = 0xFF;
    laterVersion[5] = 0xFF;
    ExpectRefused(laterVersion, "a version this build does not know");
    Bytes wrongMagic = saved;
    wrongMagic[0] = 'X';
    ExpectRefused(wrongMagic, "magic");
    for (size_t i = 0; i < saved.size(); ++i) {
        for (uint8_t v : {uint8_t(saved[i] ^ 0xFF), uint8_t(0x00), uint8_t(0x80)}) {
            Bytes damaged = saved;
            damaged[i] = v;
            std::string error;
            auto loaded = vkey::CVirtualKey::Load(damaged, DefaultSettings(), error);
            if (loaded != nullptr) {
                // What loads is a whole key that saves and loads again.
                auto again = vkey::CVirtualKey::Load(loaded->Save(), DefaultSettings(), error);
                EXPECT_NE(again, nullptr) << "byte " << i;
            }
        }
    }
}

TEST(VkeyModelState, CreateRefusesWhatNoKeyIs)
{
    std::string error;
    EXPECT_EQ(vkey::CVirtualKey::Create(22, "", "S1", true, DefaultSettings(), error), nullptr);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(vkey::CVirtualKey::Create(35, "opTiva376", "S1", true, DefaultSettings(), error), nullptr);
    EXPECT_EQ(vkey::CVirtualKey::Create(35, "", "", true, DefaultSettings(), error), nullptr);
    EXPECT_EQ(vkey::CVirtualKey::Create(35, "", "with blank", true, DefaultSettings(), error), nullptr);
    EXPECT_EQ(vkey::CVirtualKey::ModelNames(35),
              (std::vector<std::string>{"opTiva519", "opTiva518-5A35", "opTiva519-retail"}));
}

}  // namespace
}  // namespace vkeytest
