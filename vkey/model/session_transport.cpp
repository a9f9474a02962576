// Session frames of the display family (types 33 and 34) over the vendor command block.
// Command frame: a two-byte length B, then CLA INS P1 P2 00 00 Lc, Lc data bytes, 00 00
// Le, with B = Lc + 10. Answer frame: a two-byte length L, then the answer data and SW1
// SW2. Once D0 41 / D0 43 have agreed a session key, a command block whose flag byte has
// the high nibble 8 carries a frame enciphered as a whole (length field included, padded
// with 80 00.., two-key triple DES in ECB mode under the session key), and the key
// enciphers its answer to it the same way. Frames are at most 255 bytes each way.
//
// Refusals: an enciphered frame while no session key is agreed gets 6985 in clear (the key
// cannot encipher without a key); a frame that does not parse gets 6700, enciphered when
// the command was; an answer that would not fit in 255 bytes is replaced by 6700.
#include "key_state.h"

#include <algorithm>

namespace vkey::detail {

namespace {

Bytes Frame(const Answer& r)
{
    const size_t len = r.data.size() + 2;
    Bytes f = {uint8_t(len >> 8), uint8_t(len)};
    f.insert(f.end(), r.data.begin(), r.data.end());
    f.push_back(uint8_t(r.sw >> 8));
    f.push_back(uint8_t(r.sw));
    return f;
}

// The answer as it leaves: enciphered under key when one is given.
FrameAnswer Seal(KeyState& k, Answer r, const std::array<uint8_t, 16>* key)
{
    Bytes plain = Frame(r);
    Bytes padded = plain;
    if (key != nullptr)
        PadTo8(padded);
    if (padded.size() > kMaxSessionFrame) {
        r = Answer{{}, 0x6700};
        plain = Frame(r);
        padded = plain;
        if (key != nullptr)
            PadTo8(padded);
    }
    Bytes apduAnswer = r.data;
    apduAnswer.push_back(uint8_t(r.sw >> 8));
    apduAnswer.push_back(uint8_t(r.sw));
    k.Trace("answer", apduAnswer);
    FrameAnswer out{padded, plain};
    if (key != nullptr && !Tdes2Ecb(key->data(), true, padded.data(), padded.size(), out.wire.data()))
        out.wire.clear();
    Wipe(padded.data(), padded.size());
    return out;
}

}  // namespace

std::optional<FrameAnswer> SessionExchange(KeyState& k, const Bytes& f, uint8_t flag)
{
    CCard& card = *k.card;
    const bool enciphered = (flag & 0xF0) == 0x80;
    if (enciphered && !card.session.keySet) {
        k.Trace("frame-out", f);
        return Seal(k, Answer{{}, 0x6985}, nullptr);
    }
    // The key in force for this exchange; a set-up inside it must not change how the
    // answer to it is sealed.
    std::array<uint8_t, 16> key = card.session.key;
    const std::array<uint8_t, 16>* sealKey = enciphered ? &key : nullptr;
    Bytes plain = f;
    bool framed = true;
    if (enciphered) {
        framed = f.size() % 8 == 0 && Tdes2Ecb(key.data(), false, f.data(), f.size(), plain.data());
    }
    k.Trace("frame-out", f, plain);

    size_t bodyLen = plain.size() >= 2 ? (size_t(plain[0]) << 8 | plain[1]) : 0;
    framed = framed && plain.size() >= 2 &&
             (enciphered ? PaddingMatches(plain.data(), plain.size(), 2 + bodyLen)
                         : plain.size() == 2 + bodyLen);
    const uint8_t* b = plain.data() + 2;
    const size_t lc = framed && bodyLen >= 10 ? b[6] : 0;
    framed = framed && bodyLen >= 10 && bodyLen == lc + 10 && b[4] == 0 && b[5] == 0 &&
             b[7 + lc] == 0 && b[8 + lc] == 0;
    std::optional<FrameAnswer> out;
    if (!framed) {
        out = Seal(k, Answer{{}, 0x6700}, sealKey);
    } else {
        Apdu a;
        a.cla = b[0];
        a.ins = b[1];
        a.p1 = b[2];
        a.p2 = b[3];
        a.data.assign(b + 7, b + 7 + lc);
        // Le 00 stands for "no Le" as much as for 256: the card gives what there is.
        a.le = b[9 + lc] != 0 ? b[9 + lc] : 256;
        a.leMax = b[9 + lc] == 0;
        std::optional<Answer> r = k.Dispatch(a, Bytes(b, b + bodyLen));
        Wipe(a.data.data(), a.data.size());
        if (r)
            out = Seal(k, *r, sealKey);
    }
    Wipe(plain.data(), plain.size());
    Wipe(key.data(), key.size());
    return out;
}

}  // namespace vkey::detail
