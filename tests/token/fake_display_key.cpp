// The fake display key. Its RSA private operation is the software RSA's raw operation
// with the private exponent in the exponent field; the key pair was made for these tests
// with OpenSSL.
#include "fake_display_key.h"

#include "token_test_support.h"

#include "common/test_data.h"
#include "crypto/des.h"
#include "crypto/rsa.h"

#include <cstring>

namespace faketest {

namespace {

// Plays the key's side of a session: it opens a frame, checks its lengths, records the command,
// runs the set-up or echoes the data, and seals the answer. D0 41 hands out the modulus and
// forgets the session key, and D0 43 recovers a new one from an RSA block, so a set-up runs in
// that order. From then on sessionKey decides whether enciphered frames can be read.
// SessionCommandFrame builds the clear frame that Answer parses, so the two must keep the same
// offsets.
const char kModulusHex[] =
    "c3764ff6b205638632cc467e4875f24491f430e665792d068428ac86189abc7a304baab76bc88da6460fca010c51210f"
    "a0b28c100b7f9bef61f4f2d49c404f0f32298045a707b280fc553f8ba43d2c7bc8f8ef9f7dfe3e8d0ea0ca2cd9965ff9"
    "a5efee8941f31deb5117a14956b9648c4477eb2a84e81d2987e13f268eb98b5b";
const char kPrivateExponentHex[] =
    "a83c352748a28abeff0a03c2bdeb86d2ae2d57c9769d8dbb8614dc29af13c0160b6b954cba60ac4ae912bdf398fe5b4e"
    "702a3d93b1d1ec0d666ac67768e5912526f2afd314569380be6c9190b433b32c034a7cd00744fb18e8380a59355b27e6"
    "c3b3410fe71157768f4000570220d0ae6c396824250c4700b3fcfa0f739fec01";

Bytes SingleDesEcbEncrypt(const Bytes& key, const Bytes& in)
{
    WNR_DES_CTX ctx;
    wnrDesInit(&ctx, WNR_DES_ENCRYPT, key.data(), WNR_DES_MODE_ECB, nullptr);
    Bytes out(in.size());
    wnrDesEncrypt(&ctx, in.data(), static_cast<std::uint32_t>(in.size()), out.data());
    return out;
}

Bytes Frame(const Bytes& data, std::uint16_t sw)
{
    // L counts the data and the status word but not itself: no data with 90 00 gives 00 02 90 00.
    const std::size_t l = data.size() + 2;
    Bytes f = {static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l)};
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(static_cast<std::uint8_t>(sw >> 8));
    f.push_back(static_cast<std::uint8_t>(sw));
    return f;
}

// Fills up only a partial last block: 4 bytes gain 80 00 00 00, while 8 bytes stay as they are.
Bytes Pad(Bytes b)
{
    if (b.size() % 8 != 0) {
        b.push_back(0x80);
        while (b.size() % 8 != 0)
            b.push_back(0);
    }
    return b;
}

}  // namespace

Bytes SessionCommandFrame(const Bytes& apdu)
{
    std::size_t lc = 0;
    std::uint8_t le = 0;
    if (apdu.size() == 5)
        le = apdu[4];
    else if (apdu.size() > 5) {
        lc = apdu[4];
        // Le is present only when one byte follows the data: 00 A4 00 00 02 3F 00 has 7 bytes, not
        // 2 + 6, so its Le goes out as 0.
        if (apdu.size() == lc + 6)
            le = apdu.back();
    }
    // Ten fixed bytes surround the data: the four of the header, two zeros, Lc, two zeros and Le.
    const std::size_t body = lc + 10;
    Bytes f = {static_cast<std::uint8_t>(body >> 8), static_cast<std::uint8_t>(body), apdu[0], apdu[1], apdu[2],
               apdu[3], 0, 0, static_cast<std::uint8_t>(lc)};
    f.insert(f.end(), apdu.begin() + 5, apdu.begin() + 5 + static_cast<long>(lc));
    f.push_back(0);
    f.push_back(0);
    f.push_back(le);
    return f;
}

CFakeDisplayKey::CFakeDisplayKey() = default;

Bytes CFakeDisplayKey::Modulus()
{
    return testdata::FromHex(kModulusHex);
}

Bytes CFakeDisplayKey::Answer(const Bytes& frame, std::uint8_t flag)
{
    const bool enciphered = (flag & 0xF0) == 0x80 && !sessionKey.empty();
    if ((flag & 0xF0) == 0x80 && sessionKey.empty())
        return Frame({}, 0x6985);  // no key to seal with
    const Bytes keyInForce = sessionKey;  // a set-up inside this exchange does not change its seal
    const auto seal = [&](const Bytes& out) {
        return enciphered && answerEnciphered ? tokentest::TripleDesEcb(keyInForce, Pad(out), true) : out;
    };
    Bytes plain = frame;
    if (enciphered) {
        if (frame.size() % 8 != 0)
            return seal(Frame({}, 0x6700));
        plain = tokentest::TripleDesEcb(sessionKey, frame, false);
    }
    if (plain.size() < 12)
        return seal(Frame({}, 0x6700));
    const std::size_t body = std::size_t{plain[0]} << 8 | plain[1];
    const std::size_t lc = plain[8];
    // Padding can make a deciphered frame longer than B says, so extra bytes at the end are
    // accepted and only a shorter frame is refused.
    if (body != lc + 10 || plain.size() < body + 2)
        return seal(Frame({}, 0x6700));
    Command c;
    c.enciphered = enciphered;
    c.apdu.assign(plain.begin() + 2, plain.begin() + 6);
    c.apdu.push_back(static_cast<std::uint8_t>(lc));
    c.apdu.insert(c.apdu.end(), plain.begin() + 9, plain.begin() + 9 + static_cast<long>(lc));
    // Two zero bytes stand between the data and Le: with Lc 2 the data is at 9 and 10 and Le at
    // 13.
    c.apdu.push_back(plain[11 + lc]);
    // Recorded before it runs, so a D0 43 that is refused below is still listed, while a frame
    // refused above is not.
    commands.push_back(c);
    const Bytes data(plain.begin() + 9, plain.begin() + 9 + static_cast<long>(lc));
    const std::uint8_t cla = plain[2];
    const std::uint8_t ins = plain[3];

    Bytes answerData;
    std::uint16_t sw = 0x9000;
    if (cla == 0xD0 && ins == 0x41) {
        // The old key goes even when startStatus or items make this set-up fail for the caller.
        sessionKey.clear();
        if (replaceItems) {
            answerData = items;
        } else {
            const Bytes modulus = Modulus();
            if (sendRandom) {
                answerData = {'R', 8};
                answerData.insert(answerData.end(), random.begin(), random.end());
            }
            answerData.push_back('K');
            answerData.push_back(128);
            // The random doubles as the DES key for the modulus, whose 128 bytes are 16 whole
            // blocks and need no padding.
            const Bytes sent = sendRandom ? SingleDesEcbEncrypt(random, modulus) : modulus;
            answerData.insert(answerData.end(), sent.begin(), sent.end());
        }
        sw = startStatus;
    } else if (cla == 0xD0 && ins == 0x43) {
        // Raising to the private exponent is the same modular operation as the public one, so d
        // simply takes the exponent's place. Both numbers go in at offset 128, behind zeros left
        // by the memset.
        WNR_RSA_PUBLIC_KEY privateAsPublic;
        std::memset(&privateAsPublic, 0, sizeof privateAsPublic);
        privateAsPublic.bits = 1024;
        const Bytes n = Modulus();
        const Bytes d = testdata::FromHex(kPrivateExponentHex);
        std::memcpy(privateAsPublic.modulus + 128, n.data(), 128);
        std::memcpy(privateAsPublic.exponent + 128, d.data(), 128);
        wrappedBlock.assign(128, 0);
        std::uint32_t length = 0;
        const bool opened = data.size() == 128 && RSA_PublicRaw(wrappedBlock.data(), &length, data.data(), 128,
                                                                &privateAsPublic) == 0;
        // 00 02 PS 00 key: the key is the last 16 bytes.
        const bool fits = opened && wrappedBlock[0] == 0 && wrappedBlock[1] == 2 && wrappedBlock[111] == 0 &&
                          (!sendRandom || (std::equal(random.begin(), random.begin() + 4, wrappedBlock.begin() + 112) &&
                                           std::equal(random.begin() + 4, random.end(), wrappedBlock.begin() + 120)));
        // With a random in use, key bytes 0 to 3 and 8 to 11 must repeat its two halves; the other
        // eight are free. The key is kept whatever keyStatus says, and a block that does not fit
        // leaves sessionKey alone.
        if (fits) {
            sessionKey.assign(wrappedBlock.begin() + 112, wrappedBlock.end());
            sw = keyStatus;
        } else {
            sw = 0x6A80;
        }
    } else {
        answerData = data;
    }
    Bytes out = seal(Frame(answerData, sw));
    // Counts down to the chosen answer and flips a bit after sealing, so an enciphered answer is
    // damaged in its last cipher block. The early refusals above return before this and do not
    // count.
    if (damageAnswer != 0 && --damageAnswer == 0)
        out.back() ^= 0x01;
    return out;
}

}  // namespace faketest
