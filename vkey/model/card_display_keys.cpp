// The display applet's RSA commands. Keys live with their key files (card_keys.h); the
// descriptor byte of a file says which it is: 12 a public-key file, 14 a private-key file.
//
//   00 22 P1 P2 07 80 01 11 81 02 fid   MANAGE SECURITY ENVIRONMENT: P1 41 a private-key
//                                       operation, 81 a public-key one; P2 B6 signature,
//                                       B8 confidentiality; 80 the algorithm, 81 the file
//   00 2A 9E 9A Lc data                 sign: the key pads the data (PKCS#1 v1.5 type 1)
//   00 2A 80 86 Lc cipher               decipher: the key removes the type-2 padding
//   00 2A 86 80 Lc data                 encipher: type-2 padding with random filler
//   00 2A A8 9E Lc signature            recover: the message of a type-1 block
//   D0 34 00 mode Lc data               show the data (mode 1 text, 2 lines from XML) and
//                                       sign them as 9E 9A does once the holder confirms
//   D0 51 P1 P2 Le                      the confirmed signature; 69F0 when the holder
//                                       cancelled, 69F5 when the key's time-out passed
//   D0 53 00 00 00                      forgets the signature waiting for the holder
//   80 B4 01 00 80                      the modulus of the selected public-key file
//   80 D8 P1 04 Lc TLV 00               one part of an imported key into the selected file:
//                                       public file P1 01 A1 80 n, 02 A1 03 e; private file
//                                       A3 40 value, P1 1 p, 2 q, 3 qinv, 4 dp, 5 dq
// The applet holds 1024-bit pairs only. Without a suitable environment an operation gives
// 6985; a file without a usable key 6A88; a block that does not unpad 6A80.
#include "card_keys.h"

#include "card_crypto.h"
#include "key_state.h"

namespace vkey::detail {

namespace {

constexpr size_t kDisplayK = 128;
constexpr uint8_t kPublicFile = 0x12;
constexpr uint8_t kPrivateFile = 0x14;

uint8_t FileKind(const FileNode& f)
{
    return f.attrs.empty() ? 0 : f.attrs[0];
}

}  // namespace

FileNode* CCard::DisplayKeyFile(uint16_t fid) const
{
    for (FileNode* df : {curDf, root.get()}) {
        FileNode* f = df != nullptr ? df->Child(fid) : nullptr;
        if (f != nullptr && !f->isDf)
            return f;
    }
    return nullptr;
}

void CCard::SetSecurityEnv(const Apdu& a, Answer& r)
{
    if (!FileSystemReachable(r))
        return;
    if ((a.p1 != 0x41 && a.p1 != 0x81) || (a.p2 != 0xB6 && a.p2 != 0xB8)) {
        r.sw = 0x6A86;
        return;
    }
    const Bytes& d = a.data;
    if (d.size() != 7 || d[0] != 0x80 || d[1] != 0x01 || d[3] != 0x81 || d[4] != 0x02) {
        r.sw = 0x6A80;
        return;
    }
    const uint16_t fid = uint16_t(d[5] << 8 | d[6]);
    if (DisplayKeyFile(fid) == nullptr) {
        r.sw = 0x6A88;
        return;
    }
    signing.mseP1 = a.p1;
    signing.mseTag = a.p2;
    signing.mseFid = fid;
    dirty = true;
}

void CCard::SecurityOperation(const Apdu& a, Answer& r)
{
    if (!FileSystemReachable(r))
        return;
    const uint16_t op = uint16_t(a.p1 << 8 | a.p2);
    uint8_t needP1 = 0, needTag = 0;
    switch (op) {
    case 0x9E9A: needP1 = 0x41; needTag = 0xB6; break;
    case 0x8086: needP1 = 0x41; needTag = 0xB8; break;
    case 0x8680: needP1 = 0x81; needTag = 0xB8; break;
    case 0xA89E: needP1 = 0x81; needTag = 0xB6; break;
    default: r.sw = 0x6A86; return;
    }
    if (signing.mseP1 != needP1 || signing.mseTag != needTag) {
        r.sw = 0x6985;
        return;
    }
    FileNode* f = DisplayKeyFile(signing.mseFid);
    std::unique_ptr<CCardRsa> key = f != nullptr ? KeyOfRecord(f->key) : nullptr;
    const bool privateOp = needP1 == 0x41;
    if (key == nullptr || (privateOp && !key->HasPrivate())) {
        r.sw = 0x6A88;
        return;
    }
    if (privateOp && (r.sw = CheckAccess(*f, kAccessUse)) != 0x9000)
        return;
    const Bytes& d = a.data;
    const size_t k = key->Size();
    Bytes block, raw;
    switch (op) {
    case 0x9E9A:
    case 0x8680:
        if (!PadPkcs1(op == 0x9E9A ? 1 : 2, d.data(), d.size(), k, block)) {
            r.sw = 0x6700;
            return;
        }
        if (!(op == 0x9E9A ? key->RawPrivate(block.data(), k, r.data) : key->RawPublic(block.data(), k, r.data)))
            r.sw = 0x6F00;
        break;
    default:
        if (d.size() != k) {
            r.sw = 0x6700;
            return;
        }
        if (!(op == 0x8086 ? key->RawPrivate(d.data(), k, raw) : key->RawPublic(d.data(), k, raw)) ||
            !UnpadPkcs1(op == 0x8086 ? 2 : 1, raw, r.data))
            r.sw = 0x6A80;
        Wipe(raw.data(), raw.size());
        break;
    }
    Wipe(block.data(), block.size());
}

// D0 34 00 mode Lc data: the signature is made now and held until the holder decides.
void CCard::ConfirmSignature(const Apdu& a, Answer& r)
{
    if (!FileSystemReachable(r))
        return;
    if (a.p1 != 0 || a.p2 == 0 || a.p2 > 0x0F) {
        r.sw = 0x6A86;
        return;
    }
    if (signing.mseP1 != 0x41 || signing.mseTag != 0xB6) {
        r.sw = 0x6985;
        return;
    }
    FileNode* f = DisplayKeyFile(signing.mseFid);
    std::unique_ptr<CCardRsa> key = f != nullptr ? KeyOfRecord(f->key) : nullptr;
    if (key == nullptr || !key->HasPrivate()) {
        r.sw = 0x6A88;
        return;
    }
    if ((r.sw = CheckAccess(*f, kAccessUse)) != 0x9000)
        return;
    Bytes block, result;
    if (!PadPkcs1(1, a.data.data(), a.data.size(), key->Size(), block)) {
        r.sw = 0x6700;
        return;
    }
    if (!key->RawPrivate(block.data(), block.size(), result)) {
        r.sw = 0x6F00;
        return;
    }
    Wipe(signing.result.data(), signing.result.size());
    signing.pending = 2;
    signing.result = std::move(result);
    if (person != nullptr)
        person->shown = std::string(a.p2 == 2 ? "lines: " : "text: ") + std::string(a.data.begin(), a.data.end());
    dirty = true;
}

// D0 51 P1 P2 Le: P1 1 (2 asks the same with the host's flag), P2 the mode.
void CCard::FinishConfirmed(const Apdu& a, Answer& r)
{
    if (signing.pending != 2) {
        r.sw = 0x6985;
        return;
    }
    if (a.p1 != 1 && a.p1 != 2) {
        r.sw = 0x6A86;
        return;
    }
    const uint16_t decision = TakeUserDecision(person);
    signing.pending = 0;
    dirty = true;
    if (decision == 0x9000) {
        r.data.swap(signing.result);
        return;
    }
    Wipe(signing.result.data(), signing.result.size());
    signing.result.clear();
    r.sw = decision == 0 ? 0x69F5 : decision;   // nobody decided before the key gave up
}

// D0 53 00 00 00.
void CCard::CancelConfirmed(const Apdu& a, Answer& r)
{
    if (a.p1 != 0 || a.p2 != 0 || !a.data.empty()) {
        r.sw = !a.data.empty() ? 0x6700 : 0x6A86;
        return;
    }
    signing.pending = 0;
    Wipe(signing.result.data(), signing.result.size());
    signing.result.clear();
    dirty = true;
}

// 80 B4 01 00 80.
void CCard::ReadPublicKey(const Apdu& a, Answer& r)
{
    if (!FileSystemReachable(r))
        return;
    if (a.p1 != 0x01 || a.p2 != 0x00) {
        r.sw = 0x6A86;
        return;
    }
    if (curEf == nullptr) {
        r.sw = 0x6986;
        return;
    }
    std::unique_ptr<CCardRsa> key = KeyOfRecord(curEf->key);
    RsaParts parts;
    if (key == nullptr || !key->Parts(parts)) {
        r.sw = 0x6A88;
        return;
    }
    r.data = parts.n;
}

// 80 D8 P1 04 Lc TLV 00 into the selected key file.
void CCard::PutKeyPart(const Apdu& a, Answer& r)
{
    if (!FileSystemReachable(r))
        return;
    if (curEf == nullptr) {
        r.sw = 0x6986;
        return;
    }
    const uint8_t kind = FileKind(*curEf);
    if (kind != kPublicFile && kind != kPrivateFile) {
        r.sw = 0x6981;
        return;
    }
    const bool isPublic = kind == kPublicFile;
    static const uint8_t kPrivateTags[6] = {0, kTagPrime1, kTagPrime2, kTagCoefficient, kTagExponent1,
                                            kTagExponent2};
    const bool p1Ok = isPublic ? (a.p1 == 1 || a.p1 == 2) : (a.p1 >= 1 && a.p1 <= 5);
    if (!p1Ok || a.p2 != 0x04) {
        r.sw = 0x6A86;
        return;
    }
    if ((r.sw = CheckAccess(*curEf, kAccessUpdate)) != 0x9000)
        return;
    // The value's TLV, then the one 00 byte the command carries after it.
    const Bytes& d = a.data;
    const uint8_t tag = isPublic ? 0xA1 : 0xA3;
    const size_t len = d.size() >= 2 ? d[1] : 0;
    const size_t want = isPublic ? (a.p1 == 1 ? kDisplayK : 3) : kDisplayK / 2;
    if (d.size() != 3 + len || d[0] != tag || len != want || d.back() != 0x00) {
        r.sw = 0x6A80;
        return;
    }
    uint8_t state = 0;
    RsaParts parts;
    if (curEf->key.empty() || !DecodeKeyRecord(curEf->key, state, parts) || (!isPublic && state != kKeyPartial))
        parts = RsaParts{};   // a new import replaces the pair the file held
    Bytes* part = KeyPart(parts, isPublic ? uint8_t(a.p1 == 1 ? kTagModulus : kTagExponent) : kPrivateTags[a.p1]);
    part->assign(d.begin() + 2, d.begin() + 2 + long(len));
    state = kKeyPartial;
    if (isPublic && !parts.n.empty() && !parts.e.empty() && CCardRsa::FromPublic(parts.n, parts.e) != nullptr)
        state = kKeyPublic;
    if (!isPublic && !parts.p.empty() && !parts.q.empty() && !parts.dp.empty() && !parts.dq.empty() &&
        !parts.qinv.empty()) {
        // The applet's pairs have e = 65537; the modulus is the product of the primes.
        parts.e = {0x01, 0x00, 0x01};
        std::unique_ptr<CCardRsa> key = CCardRsa::FromParts(parts);
        if (key == nullptr || !key->Parts(parts)) {
            r.sw = 0x6A80;
            return;
        }
        state = kKeyPair;
    }
    curEf->key = EncodeKeyRecord(state, parts);
    dirty = true;
}

}  // namespace vkey::detail
