// The maker card's hash in three steps, P1 the algorithm (0 SHA-1, 1 SHA-256, 2 MD5):
//   00 BA alg 5A 00                  start a hash (any running one is dropped)
//   00 BA alg AB 00 Lh Ll data       add data (extended length)
//   00 BA alg FF 00                  end it: the digest
// Where the library's side leaves the card's answer open: 6A86 for an algorithm or P2 the
// card does not know, 6985 for a step without a started hash of the same algorithm, 6A84
// when the input outgrows the card's room for it.
#include "card.h"

namespace vkey::detail {

namespace {

constexpr uint8_t kStart = 0x5A, kAdd = 0xAB, kEnd = 0xFF;

}  // namespace

void CCard::Hash(const Apdu& a, Answer& r)
{
    HashContext& h = symmetric.hash;
    if (a.p1 > 2 || (a.p2 != kStart && a.p2 != kAdd && a.p2 != kEnd)) {
        r.sw = 0x6A86;
        return;
    }
    if (a.p2 == kStart) {
        if (!a.data.empty()) {
            r.sw = 0x6700;
            return;
        }
        symmetric.ClearHash();
        h.active = true;
        h.algorithm = a.p1;
        h.input.reserve(kMaxHashInput);   // grows in place: no stray copies of the input
        dirty = true;
        return;
    }
    if (!h.active || h.algorithm != a.p1) {
        r.sw = 0x6985;
        return;
    }
    if (a.p2 == kAdd) {
        if (a.data.empty()) {
            r.sw = 0x6700;
            return;
        }
        if (h.input.size() + a.data.size() > kMaxHashInput) {
            r.sw = 0x6A84;
            return;
        }
        h.input.insert(h.input.end(), a.data.begin(), a.data.end());
        dirty = true;
        return;
    }
    if (!a.data.empty()) {
        r.sw = 0x6700;
        return;
    }
    Bytes digest;
    const bool done = CardDigest(h.algorithm, h.input, digest);
    symmetric.ClearHash();
    dirty = true;
    if (!done) {
        r.sw = 0x6F00;
        return;
    }
    r.data = digest;
}

}  // namespace vkey::detail
