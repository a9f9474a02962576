// The maker family's erase, which only the management key opens:
//   00 84 00 00 08         GET CHALLENGE (card_info.cpp) leaves its 8 bytes here;
//   00 82 00 02 08 <8>     EXTERNAL AUTHENTICATE with key 02, the management key of the MF
//                          key file FF02 (the first 16 bytes of its first record): the
//                          challenge enciphered with two-key triple DES in ECB mode. Each
//                          challenge answers one try; a wrong answer is 6300;
//   00 D8 00 00 00         erases the whole card (file system, keys and PIN records, the
//                          secret keys), after which SELECT MF fails as on a card fresh from
//                          the factory; refused with 6982 unless authenticated.
// The state of the authentication lives until the key is plugged out (card_perso.h).
#include "card.h"

namespace vkey::detail {

namespace {

constexpr uint16_t kMfKeyFile = 0xFF02;
constexpr uint8_t kManagementKeyRef = 0x02;

}  // namespace

void CCard::ManagementAuthenticate(const Apdu& a, Answer& r)
{
    if (a.p1 != 0x00) {
        r.sw = 0x6A86;
        return;
    }
    if (a.data.size() != 8) {
        r.sw = 0x6700;
        return;
    }
    ManagementAuth& auth = perso.management;
    auth.authenticated = false;
    const FileNode* keyFile = root ? root->Child(kMfKeyFile) : nullptr;
    if (a.p2 != kManagementKeyRef || keyFile == nullptr || keyFile->isDf || keyFile->content.size() < 24) {
        r.sw = 0x6A88;
        return;
    }
    if (!auth.challengeSet) {
        r.sw = 0x6985;
        return;
    }
    auth.challengeSet = false;
    std::array<uint8_t, 8> expected{};
    if (!Tdes2Ecb(keyFile->content.data(), true, auth.challenge.data(), 8, expected.data())) {
        r.sw = 0x6F00;
        return;
    }
    const bool good = EqualInConstantTime(expected.data(), a.data.data(), 8);
    Wipe(expected.data(), expected.size());
    Wipe(auth.challenge.data(), auth.challenge.size());
    if (!good) {
        r.sw = 0x6300;
        return;
    }
    auth.authenticated = true;
}

void CCard::EraseCard(const Apdu& a, Answer& r)
{
    if (a.p1 != 0x00 || a.p2 != 0x00) {
        r.sw = 0x6A86;
        return;
    }
    if (!a.data.empty()) {
        r.sw = 0x6700;
        return;
    }
    if (!perso.management.authenticated) {
        r.sw = 0x6982;
        return;
    }
    MakeBlank();
    perso.Clear();
    dirty = true;
}

}  // namespace vkey::detail
