// The maker card's secret keys and its cipher on them:
//   00 A8 alg slot 00          GENERATE a key of the algorithm into the slot (0 to 7)
//   00 AA P1 slot Lc record    IMPORT a key: P1 03 DES family, 28-byte record (key in 24
//                              bytes); P1 04 AES, 36-byte record (key in 32 bytes); then
//                              the key length / 8, the mark (00, or FF: never read out)
//                              and zeros
//   00 FB P1 slot Le           READ a key out (P1 as for import, Le its length)
//   00 22 81|41 B8 Lc crt      MANAGE SECURITY ENVIRONMENT for confidentiality (ISO 7816-8):
//                              81 enciphers, 41 deciphers, as the display applet's does; the
//                              template 80 m 83 s [87 iv] without length bytes: m 1 DES
//                              ECB, 2 DES CBC, 4 AES ECB, 5 AES CBC, s the slot
//   00 2B 80 86 Lc data        one cipher step under that context; CBC chains on
// Algorithms: 3 DES, 4 two-key and 5 three-key triple DES, 20/21/22 AES-128/192/256.
//
// Where the library's side leaves the card's answer open, the card answers as an ISO
// 7816-4 card would: 6A86 for P1-P2 it does not know, 6700 for a wrong length, 6A80 for a
// malformed record or template, 6A88 for a slot without a key of the family named, 6985
// for a cipher step without a context or a read of a key marked never to leave the card,
// and 6Cxx for a Le other than the key's length. The keys belong with the PKI DF DF01 and
// answer only once the user PIN is verified there (6982 before), as its private-key files
// do; generated keys may be read out, since their command carries no mark.
#include "card.h"

#include <algorithm>

namespace vkey::detail {

namespace {

constexpr uint16_t kPkiDf = 0xDF01;
constexpr uint8_t kUserPin = 0x01;
constexpr uint8_t kDesRecord = 28, kAesRecord = 36;
constexpr uint8_t kNeverOut = 0xFF;

struct Algorithm {
    uint8_t code;
    SecretFamily family;
    uint8_t length;
};

constexpr Algorithm kAlgorithms[] = {
    {3, SecretFamily::Des, 8},   {4, SecretFamily::Des, 16},  {5, SecretFamily::Des, 24},
    {20, SecretFamily::Aes, 16}, {21, SecretFamily::Aes, 24}, {22, SecretFamily::Aes, 32},
};

const Algorithm* FindAlgorithm(uint8_t code)
{
    for (const Algorithm& a : kAlgorithms)
        if (a.code == code)
            return &a;
    return nullptr;
}

// P1 of import and read: 03 the DES family, 04 AES.
SecretFamily FamilyOfP1(uint8_t p1)
{
    return p1 == 3 ? SecretFamily::Des : p1 == 4 ? SecretFamily::Aes : SecretFamily::None;
}

bool LengthFits(SecretFamily family, size_t length)
{
    for (const Algorithm& a : kAlgorithms)
        if (a.family == family && a.length == length)
            return true;
    return false;
}

}  // namespace

void SymmetricState::ClearKey(size_t slot)
{
    SecretKeySlot& k = keys[slot];
    Wipe(k.value.data(), k.value.size());
    k.family = SecretFamily::None;
    k.length = 0;
    k.exportable = true;
    if (cipher.active && cipher.slot == slot)
        ClearCipher();   // a context never runs on with a key other than the one it was set for
}

void SymmetricState::ClearCipher()
{
    Wipe(cipher.chain.data(), cipher.chain.size());
    cipher = CipherContext{};
}

void SymmetricState::ClearHash()
{
    Wipe(hash.input.data(), hash.input.size());
    hash.input.clear();
    hash.active = false;
    hash.algorithm = 0;
}

void SymmetricState::Clear()
{
    for (size_t i = 0; i < keys.size(); ++i)
        ClearKey(i);
    ClearCipher();
    ClearHash();
}

// The user PIN verified in the PKI DF opens the secret keys.
bool CCard::SecretKeysOpen(Answer& r) const
{
    const FileNode* pki = root ? root->Child(kPkiDf) : nullptr;
    if (pki == nullptr || !pki->isDf) {
        r.sw = 0x6985;
        return false;
    }
    if (!ConditionMet(*pki, kUserPin)) {
        r.sw = 0x6982;
        return false;
    }
    return true;
}

void CCard::GenerateSecretKey(const Apdu& a, Answer& r)
{
    const Algorithm* alg = FindAlgorithm(a.p1);
    if (alg == nullptr || a.p2 >= kSecretSlots) {
        r.sw = 0x6A86;
        return;
    }
    if (!a.data.empty()) {
        r.sw = 0x6700;
        return;
    }
    if (!SecretKeysOpen(r))
        return;
    symmetric.ClearKey(a.p2);
    SecretKeySlot& k = symmetric.keys[a.p2];
    if (!RandomBytes(k.value.data(), alg->length)) {
        symmetric.ClearKey(a.p2);
        r.sw = 0x6F00;
        return;
    }
    k.family = alg->family;
    k.length = alg->length;
    k.exportable = true;
    dirty = true;
}

void CCard::ImportSecretKey(const Apdu& a, Answer& r)
{
    const SecretFamily family = FamilyOfP1(a.p1);
    if (family == SecretFamily::None || a.p2 >= kSecretSlots) {
        r.sw = 0x6A86;
        return;
    }
    const size_t recordLength = family == SecretFamily::Des ? kDesRecord : kAesRecord;
    const size_t keyField = recordLength - 4;
    if (a.data.size() != recordLength) {
        r.sw = 0x6700;
        return;
    }
    const size_t length = size_t(a.data[keyField]) * 8;
    const uint8_t mark = a.data[keyField + 1];
    if (!LengthFits(family, length) || (mark != 0x00 && mark != kNeverOut)) {
        r.sw = 0x6A80;
        return;
    }
    if (!SecretKeysOpen(r))
        return;
    symmetric.ClearKey(a.p2);
    SecretKeySlot& k = symmetric.keys[a.p2];
    std::copy(a.data.begin(), a.data.begin() + length, k.value.begin());
    k.family = family;
    k.length = uint8_t(length);
    k.exportable = mark != kNeverOut;
    dirty = true;
}

void CCard::ReadSecretKey(const Apdu& a, Answer& r)
{
    const SecretFamily family = FamilyOfP1(a.p1);
    if (family == SecretFamily::None || a.p2 >= kSecretSlots) {
        r.sw = 0x6A86;
        return;
    }
    if (!a.data.empty()) {
        r.sw = 0x6700;
        return;
    }
    if (!SecretKeysOpen(r))
        return;
    const SecretKeySlot& k = symmetric.keys[a.p2];
    if (k.family != family) {
        r.sw = 0x6A88;
        return;
    }
    if (!k.exportable) {
        r.sw = 0x6985;
        return;
    }
    if (!a.leMax && a.le != k.length) {
        r.sw = uint16_t(0x6C00 | k.length);
        return;
    }
    r.data.assign(k.value.begin(), k.value.begin() + k.length);
}

void CCard::SetCipherEnvironment(const Apdu& a, Answer& r)
{
    if (a.p2 != 0xB8 || (a.p1 != 0x41 && a.p1 != 0x81)) {
        r.sw = 0x6A86;
        return;
    }
    const Bytes& d = a.data;
    const bool wellFormed = (d.size() == 4 || (d.size() > 5 && d[4] == 0x87)) && d[0] == 0x80 && d[2] == 0x83;
    const uint8_t mode = wellFormed ? d[1] : 0;
    const SecretFamily family = mode == 1 || mode == 2 ? SecretFamily::Des
                                : mode == 4 || mode == 5 ? SecretFamily::Aes
                                                         : SecretFamily::None;
    const bool cbc = mode == 2 || mode == 5;
    const size_t ivLength = d.size() > 5 ? d.size() - 5 : 0;
    // CBC takes an initial value of one block (zeros when none is given); ECB none.
    if (family == SecretFamily::None || d[3] >= kSecretSlots ||
        (cbc ? ivLength != 0 && ivLength != BlockSize(family) : ivLength != 0)) {
        r.sw = 0x6A80;
        return;
    }
    if (!SecretKeysOpen(r))
        return;
    const uint8_t slot = d[3];
    if (symmetric.keys[slot].family != family) {
        r.sw = 0x6A88;
        return;
    }
    symmetric.ClearCipher();
    CipherContext& c = symmetric.cipher;
    c.active = true;
    c.slot = slot;
    c.cbc = cbc;
    c.encrypt = a.p1 == 0x81;   // P1 bit 8: encipherment; bit 7 (41): decipherment
    if (ivLength != 0)
        std::copy(d.begin() + 5, d.end(), c.chain.begin());
    dirty = true;
}

void CCard::CipherStep(const Apdu& a, Answer& r)
{
    if (a.p1 != 0x80 || a.p2 != 0x86) {
        r.sw = 0x6A86;
        return;
    }
    CipherContext& c = symmetric.cipher;
    if (!c.active) {
        r.sw = 0x6985;
        return;
    }
    if (!SecretKeysOpen(r))
        return;
    const SecretKeySlot& k = symmetric.keys[c.slot];
    if (a.data.empty() || a.data.size() % BlockSize(k.family) != 0) {
        r.sw = 0x6700;
        return;
    }
    r.data.resize(a.data.size());
    if (!SecretCipher(k.family, k.value.data(), k.length, c.cbc, c.encrypt, c.chain.data(), a.data.data(),
                      a.data.size(), r.data.data())) {
        r.data.clear();
        r.sw = 0x6F00;
        return;
    }
    dirty = dirty || c.cbc;
}

void SaveSymmetric(CByteWriter& w, const SymmetricState& s)
{
    for (const SecretKeySlot& k : s.keys) {
        w.U8(uint8_t(k.family));
        w.U8(k.length);
        w.U8(k.exportable);
        w.Raw(k.value.data(), k.value.size());
    }
    const CipherContext& c = s.cipher;
    w.U8(c.active);
    w.U8(c.slot);
    w.U8(c.cbc);
    w.U8(c.encrypt);
    w.Raw(c.chain.data(), c.chain.size());
    w.U8(s.hash.active);
    w.U8(s.hash.algorithm);
    w.Blob(s.hash.input);
}

bool LoadSymmetric(CByteReader& r, SymmetricState& s)
{
    auto flag = [&r](bool& v) {
        uint8_t b = 0;
        if (!r.U8(b) || b > 1)
            return false;
        v = b == 1;
        return true;
    };
    s.Clear();
    for (SecretKeySlot& k : s.keys) {
        uint8_t family = 0;
        if (!r.U8(family) || !r.U8(k.length) || !flag(k.exportable) || !r.Raw(k.value.size(), k.value.data()))
            return false;
        k.family = SecretFamily(family);
        const bool empty = k.family == SecretFamily::None && k.length == 0;
        if (!empty && !LengthFits(k.family, k.length))
            return false;
    }
    CipherContext& c = s.cipher;
    if (!flag(c.active) || !r.U8(c.slot) || !flag(c.cbc) || !flag(c.encrypt) || !r.Raw(c.chain.size(), c.chain.data()))
        return false;
    if (c.active && (c.slot >= kSecretSlots || s.keys[c.slot].family == SecretFamily::None))
        return false;
    return flag(s.hash.active) && r.U8(s.hash.algorithm) && s.hash.algorithm <= 2 &&
           r.Blob(s.hash.input, kMaxHashInput);
}

}  // namespace vkey::detail
