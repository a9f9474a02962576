// The maker family's RSA commands, the key records every family keeps with its key files
// (card_keys.h), the PKCS#1 v1.5 blocks the card builds and takes apart, and what the
// person at a key with a button or a display decided.
//
//   00 46 ref 00 00           generate a pair for ref (ref bit 01: 2048 bits, else 1024;
//                             e = 65537) into the key file; the display applet's form,
//                             00 46 00 00 08 pub pri 03 01 00 01, names its two files
//   00 46 ref 6E Le           the modulus, k bytes
//   00 48 ref 00 Lc block     x^e mod n of a k-byte block (encryption, signature recovery)
//   00 4A ref P2 Lc block     x^d mod n of a k-byte block: a signature of a block the host
//                             padded, or a decryption the host unpads. A key with a button
//                             (types 21, 35, 37, 39) given P2 other than 0 makes the
//                             signature, holds it and answers a bare 9000 until 00 50
//   00 4A P1 P2 Lc 6F L text  type 39 with P2 other than 0: a chunk of a transaction text
//                             (P1 bit 04: more chunks follow; bit 02: lines taken from XML)
//   00 4C ref tag Lc value    one part of an imported pair: 6E n (k bytes), 70 p, 71 q,
//                             50 dp, 51 dq, 49 qinv (k / 2 bytes each); 00 4C ref 00 00
//                             completes the import, with e = 65537 (the import has no e)
//   00 50 ref 00 Le           the held signature once the button was pressed; 6988 while
//                             it was not, 6986 once the key stopped waiting
//   00 52 00 00 00            forgets the held signature and any transaction text
// The private key's use needs its file's use condition (the user PIN); generating and
// importing need its update condition. A key reference without its key file, or whose key
// is missing or of the other size, gives 6A88.
#include "card_keys.h"

#include "card_crypto.h"
#include "key_state.h"
#include "model_table.h"

#include <openssl/evp.h>

#include <algorithm>

namespace vkey::detail {

namespace {

constexpr size_t kMaxPart = 256;
constexpr size_t kMaxText = 16384;   // the longest transaction text the key takes
constexpr uint8_t kMoreChunks = 0x04;
constexpr uint8_t kXmlLines = 0x02;
constexpr uint8_t kAllTags[7] = {kTagModulus,   kTagExponent,  kTagPrime1,     kTagPrime2,
                                 kTagExponent1, kTagExponent2, kTagCoefficient};
const Bytes kE65537 = {0x01, 0x00, 0x01};

size_t RefSize(uint8_t ref)
{
    return (ref & 0x01) ? 256 : 128;
}

bool PairComplete(const RsaParts& p)
{
    return !p.n.empty() && !p.p.empty() && !p.q.empty() && !p.dp.empty() && !p.dq.empty() && !p.qinv.empty();
}

struct WipeBytes {
    Bytes& b;
    ~WipeBytes() { Wipe(b.data(), b.size()); }
};

}  // namespace

Bytes* KeyPart(RsaParts& parts, uint8_t tag)
{
    switch (tag) {
    case kTagModulus: return &parts.n;
    case kTagExponent: return &parts.e;
    case kTagPrime1: return &parts.p;
    case kTagPrime2: return &parts.q;
    case kTagExponent1: return &parts.dp;
    case kTagExponent2: return &parts.dq;
    case kTagCoefficient: return &parts.qinv;
    default: return nullptr;
    }
}

Bytes EncodeKeyRecord(uint8_t state, const RsaParts& parts)
{
    Bytes out = {state};
    const Bytes* values[7] = {&parts.n, &parts.e, &parts.p, &parts.q,
                              &parts.dp, &parts.dq, &parts.qinv};
    for (size_t i = 0; i < 7; ++i) {
        const uint8_t tag = kAllTags[i];
        const Bytes* v = values[i];
        if (v->empty())
            continue;
        out.push_back(tag);
        out.push_back(uint8_t(v->size() >> 8));
        out.push_back(uint8_t(v->size()));
        out.insert(out.end(), v->begin(), v->end());
    }
    return out;
}

bool DecodeKeyRecord(const Bytes& record, uint8_t& state, RsaParts& parts)
{
    parts = RsaParts{};
    CByteReader in(record.data(), record.size());
    if (!in.U8(state) || state < kKeyPartial || state > kKeyPublic)
        return false;
    while (!in.AtEnd()) {
        uint8_t tag = 0;
        uint16_t len = 0;
        Bytes* into = nullptr;
        if (!in.U8(tag) || !in.U16(len) || (into = KeyPart(parts, tag)) == nullptr || !into->empty() ||
            len == 0 || len > kMaxPart || !in.Raw(len, *into))
            return false;
    }
    return true;
}

std::unique_ptr<CCardRsa> KeyOfRecord(const Bytes& record)
{
    uint8_t state = 0;
    RsaParts parts;
    if (record.empty() || !DecodeKeyRecord(record, state, parts))
        return nullptr;
    if (state == kKeyPair)
        return CCardRsa::FromParts(parts);
    if (state == kKeyPublic)
        return CCardRsa::FromPublic(parts.n, parts.e);
    return nullptr;
}

bool KeyRecordLoadable(const Bytes& record)
{
    uint8_t state = 0;
    RsaParts parts;
    if (record.empty())
        return true;
    if (!DecodeKeyRecord(record, state, parts))
        return false;
    return state == kKeyPartial || KeyOfRecord(record) != nullptr;
}

bool PadPkcs1(uint8_t type, const uint8_t* data, size_t len, size_t k, Bytes& block)
{
    if (len + 11 > k)
        return false;
    block.assign(k, 0xFF);
    block[0] = 0x00;
    block[1] = type;
    const size_t filler = k - len - 3;
    if (type == 2) {
        for (size_t i = 0; i < filler; ++i)
            do {
                if (!RandomBytes(&block[2 + i], 1))
                    return false;
            } while (block[2 + i] == 0);
    }
    block[2 + filler] = 0x00;
    std::copy(data, data + len, block.begin() + 3 + long(filler));
    return true;
}

bool UnpadPkcs1(uint8_t type, const Bytes& block, Bytes& message)
{
    message.clear();
    if (block.size() < 11 || block[0] != 0x00 || block[1] != type)
        return false;
    size_t i = 2;
    for (; i < block.size() && block[i] != 0x00; ++i)
        if (type == 1 && block[i] != 0xFF)
            return false;
    if (i == block.size() || i < 10)
        return false;   // no separator, or fewer than eight filler bytes
    message.assign(block.begin() + long(i) + 1, block.end());
    return true;
}

uint16_t TakeUserDecision(UserSide* person)
{
    if (person == nullptr)
        return 0x69F5;
    if (person->display == DisplayEvent::Cancel || person->display == DisplayEvent::Timeout) {
        const uint16_t sw = person->display == DisplayEvent::Cancel ? 0x69F0 : 0x69F5;
        person->display = DisplayEvent::None;
        return sw;
    }
    if (person->buttonPressed || person->pressAfterPolls == 0 || person->display == DisplayEvent::Confirm) {
        person->buttonPressed = false;
        person->pressAfterPolls = -1;
        person->display = DisplayEvent::None;
        return 0x9000;
    }
    return 0;
}

FileNode* CCard::MakerKeyFile(uint8_t ref) const
{
    if (curDf == nullptr || (ref & 0x0E) != 0)
        return nullptr;
    FileNode* f = curDf->Child(uint16_t(0xFF00 | (ref & 0xF0) | 0x01));
    return f != nullptr && !f->isDf ? f : nullptr;
}

namespace {

// The key of a maker key file for ref: a pair (or a public key) of ref's size.
std::unique_ptr<CCardRsa> UsableKey(const FileNode* f, uint8_t ref, bool needPrivate)
{
    if (f == nullptr)
        return nullptr;
    std::unique_ptr<CCardRsa> key = KeyOfRecord(f->key);
    if (key == nullptr || key->Size() != RefSize(ref) || (needPrivate && !key->HasPrivate()))
        return nullptr;
    return key;
}

}  // namespace

// 00 46: the maker's generation and modulus read, the display applet's generation into
// the two files it names. A pair generated into the applet's AA11 / AA12 becomes the
// key's secure-session pair.
void CCard::GenerateKey(const Apdu& a, Answer& r)
{
    if (!FileSystemReachable(r))
        return;
    if (family == Family::Display) {
        const Bytes& d = a.data;
        if (a.p1 != 0 || a.p2 != 0) {
            r.sw = 0x6A86;
            return;
        }
        if (d.size() != 8 || d[4] != 0x03 || !std::equal(d.begin() + 5, d.end(), kE65537.begin())) {
            r.sw = d.size() != 8 ? 0x6700 : 0x6A80;   // this applet makes keys with e = 65537 only
            return;
        }
        FileNode* pub = DisplayKeyFile(uint16_t(d[0] << 8 | d[1]));
        FileNode* pri = DisplayKeyFile(uint16_t(d[2] << 8 | d[3]));
        if (pub == nullptr || pri == nullptr || pub == pri) {
            r.sw = 0x6A88;
            return;
        }
        if ((r.sw = CheckAccess(*pri, kAccessUpdate)) != 0x9000)
            return;
        std::unique_ptr<CCardRsa> key = CCardRsa::Generate(1024);
        RsaParts parts;
        if (key == nullptr || !key->Parts(parts)) {
            r.sw = 0x6F00;
            return;
        }
        pri->key = EncodeKeyRecord(kKeyPair, parts);
        RsaParts pubParts;
        pubParts.n = parts.n;
        pubParts.e = parts.e;
        pub->key = EncodeKeyRecord(kKeyPublic, pubParts);
        if (pri->fid == 0xAA12 && pub->fid == 0xAA11 && pri->parent == root.get()) {
            Bytes der = key->ToDer();
            sessionPair = CRsaPair::FromDer(der);
            Wipe(der.data(), der.size());
        }
        dirty = true;
        return;
    }
    FileNode* f = MakerKeyFile(a.p1);
    if (a.p2 == 0x6E) {
        std::unique_ptr<CCardRsa> key = UsableKey(f, a.p1, false);
        RsaParts parts;
        if (key == nullptr || !key->Parts(parts)) {
            r.sw = 0x6A88;
            return;
        }
        r.data = parts.n;
        return;
    }
    if (a.p2 != 0x00 || !a.data.empty()) {
        r.sw = a.p2 != 0x00 ? 0x6A86 : 0x6700;
        return;
    }
    if (f == nullptr) {
        r.sw = 0x6A88;
        return;
    }
    if ((r.sw = CheckAccess(*f, kAccessUpdate)) != 0x9000)
        return;
    std::unique_ptr<CCardRsa> key = CCardRsa::Generate(unsigned(RefSize(a.p1) * 8));
    RsaParts parts;
    if (key == nullptr || !key->Parts(parts)) {
        r.sw = 0x6F00;
        return;
    }
    f->key = EncodeKeyRecord(kKeyPair, parts);
    dirty = true;
}

// 00 48 ref 00 Lc block.
void CCard::PublicKeyOp(const Apdu& a, Answer& r)
{
    if (!FileSystemReachable(r))
        return;
    if (a.p2 != 0) {
        r.sw = 0x6A86;
        return;
    }
    std::unique_ptr<CCardRsa> key = UsableKey(MakerKeyFile(a.p1), a.p1, false);
    if (key == nullptr) {
        r.sw = 0x6A88;
        return;
    }
    if (a.data.size() != key->Size()) {
        r.sw = 0x6700;
        return;
    }
    if (!key->RawPublic(a.data.data(), a.data.size(), r.data))
        r.sw = 0x6A80;   // not below the modulus
}

// 00 4A ref P2 Lc block.
void CCard::PrivateKeyOp(const Apdu& a, Answer& r)
{
    if (!FileSystemReachable(r))
        return;
    if (deviceType == 39 && a.p2 != 0) {
        SignTextChunk(a, r);
        return;
    }
    FileNode* f = MakerKeyFile(a.p1);
    std::unique_ptr<CCardRsa> key = UsableKey(f, a.p1, true);
    if (key == nullptr) {
        r.sw = 0x6A88;
        return;
    }
    if ((r.sw = CheckAccess(*f, kAccessUse)) != 0x9000)
        return;
    if (a.data.size() != key->Size()) {
        r.sw = 0x6700;
        return;
    }
    Bytes result;
    if (!key->RawPrivate(a.data.data(), a.data.size(), result)) {
        r.sw = 0x6A80;
        return;
    }
    if (HasButton(deviceType) && a.p2 != 0) {
        // Made now, handed out once the holder pressed the button (00 50). A press belongs
        // to the wait it was made in: one that a cancel, a time-out or this signature
        // ended does not decide this one.
        Wipe(signing.result.data(), signing.result.size());
        if (person != nullptr)
            person->buttonPressed = false;
        signing.pending = 1;
        signing.ref = a.p1;
        signing.result = std::move(result);
        dirty = true;
        return;
    }
    r.data = std::move(result);
}

// Type 39: the transaction text arrives in chunks of up to 256 bytes, each 6F and a
// two-byte length before its text; the key shows the whole text once the last chunk is
// in and signs when its holder confirms with the button. What it signs is its own choice,
// as nothing on the host side fixes it: the PKCS#1 v1.5 type-1 block of the SHA-1
// DigestInfo of the whole text it showed, with the key of the reference in P1.
void CCard::SignTextChunk(const Apdu& a, Answer& r)
{
    const uint8_t ref = uint8_t(a.p1 & ~(kMoreChunks | kXmlLines));
    const Bytes& d = a.data;
    if (d.size() < 3 || d[0] != 0x6F || (size_t(d[1]) << 8 | d[2]) != d.size() - 3 || d.size() - 3 > 256) {
        r.sw = 0x6A80;
        signing.text.clear();
        return;
    }
    FileNode* f = MakerKeyFile(ref);
    std::unique_ptr<CCardRsa> key = UsableKey(f, ref, true);
    if (key == nullptr) {
        r.sw = 0x6A88;
        signing.text.clear();
        return;
    }
    if ((r.sw = CheckAccess(*f, kAccessUse)) != 0x9000) {
        signing.text.clear();
        return;
    }
    if (signing.text.size() + d.size() - 3 > kMaxText) {
        r.sw = 0x6A84;
        signing.text.clear();
        return;
    }
    signing.text.insert(signing.text.end(), d.begin() + 3, d.end());
    dirty = true;
    if (a.p1 & kMoreChunks)
        return;

    Bytes text;
    text.swap(signing.text);
    if (person != nullptr)
        person->shown = std::string((a.p1 & kXmlLines) ? "lines: " : "text: ") + std::string(text.begin(), text.end());
    const uint16_t decision = TakeUserDecision(person);
    if (decision != 0x9000) {
        r.sw = decision == 0 ? 0x69F5 : decision;   // nobody confirmed before the key gave up
        return;
    }
    static const uint8_t kSha1Info[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                          0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    Bytes info(kSha1Info, kSha1Info + sizeof kSha1Info);
    info.resize(sizeof kSha1Info + 20);
    unsigned int digestLen = 0;
    Bytes block;
    if (EVP_Digest(text.data(), text.size(), info.data() + sizeof kSha1Info, &digestLen, EVP_sha1(), nullptr) != 1 ||
        !PadPkcs1(1, info.data(), info.size(), key->Size(), block) ||
        !key->RawPrivate(block.data(), block.size(), r.data))
        r.sw = 0x6F00;
}

// 00 4C ref tag Lc value, and 00 4C ref 00 00 to complete.
void CCard::ImportKeyPart(const Apdu& a, Answer& r)
{
    if (!FileSystemReachable(r))
        return;
    FileNode* f = MakerKeyFile(a.p1);
    if (f == nullptr) {
        r.sw = 0x6A88;
        return;
    }
    if ((r.sw = CheckAccess(*f, kAccessUpdate)) != 0x9000)
        return;
    const size_t k = RefSize(a.p1);
    uint8_t state = 0;
    RsaParts parts;
    if (f->key.empty() || !DecodeKeyRecord(f->key, state, parts) || state != kKeyPartial)
        parts = RsaParts{};   // a new import replaces what the file held
    if (a.p2 == 0x00) {
        if (!a.data.empty()) {
            r.sw = 0x6700;
            return;
        }
        parts.e = kE65537;
        if (!PairComplete(parts) || parts.n.size() != k || CCardRsa::FromParts(parts) == nullptr) {
            r.sw = 0x6A80;
            return;
        }
        f->key = EncodeKeyRecord(kKeyPair, parts);
        dirty = true;
        return;
    }
    Bytes* part = a.p2 == kTagExponent ? nullptr : KeyPart(parts, a.p2);
    if (part == nullptr) {
        r.sw = 0x6A86;
        return;
    }
    if (a.data.size() != (a.p2 == kTagModulus ? k : k / 2)) {
        r.sw = 0x6700;
        return;
    }
    *part = a.data;
    f->key = EncodeKeyRecord(kKeyPartial, parts);
    dirty = true;
}

// 00 50 ref 00 Le: a key with a button hands out the signature it holds once pressed. A
// key without a display takes a cancel or a time-out on the control side as its own
// time-out.
void CCard::FinishSignature(const Apdu& a, Answer& r)
{
    if (signing.pending != 1) {
        r.sw = 0x6985;
        return;
    }
    if (a.p1 != signing.ref || a.p2 != 0) {
        r.sw = 0x6A86;
        return;
    }
    const uint16_t decision = TakeUserDecision(person);
    if (decision == 0) {
        if (person != nullptr && person->pressAfterPolls > 0)
            --person->pressAfterPolls;
        r.sw = 0x6988;
        return;
    }
    dirty = true;
    signing.pending = 0;
    if (decision != 0x9000) {
        Wipe(signing.result.data(), signing.result.size());
        signing.result.clear();
        r.sw = 0x6986;
        return;
    }
    r.data.swap(signing.result);
}

// 00 52 00 00 00.
void CCard::CancelSignature(const Apdu& a, Answer& r)
{
    if (a.p1 != 0 || a.p2 != 0 || !a.data.empty()) {
        r.sw = !a.data.empty() ? 0x6700 : 0x6A86;
        return;
    }
    signing.pending = 0;
    Wipe(signing.result.data(), signing.result.size());
    signing.result.clear();
    signing.text.clear();
    dirty = true;
}

}  // namespace vkey::detail
