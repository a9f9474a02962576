// Fuzz target for the virtual key's frame parsers: HID reports, SCSI command blocks, 10X
// and session frames, in clear and enciphered (the harness seals what the fuzzer gives it
// under the line key or an agreed session key, so the card behind the ciphers is reached
// too), scripts, and save/load. Invariants checked beyond "no crash": every HID answer
// announces exactly the reports that follow it, every mass-storage answer frame names its
// own length (enciphered session answers are whole blocks), no read returns more than its
// buffer, and a key always saves and loads back to the same bytes.
//
// Input: one byte choosing the key, then operations of [op][length][length bytes].
#include "rsa_public.h"
#include "vkey/model/virtual_key.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The harness seals with this 16-byte key, and the same bytes go into the settings of each key it
// creates or loads. If the two differed, the frames sealed here would no longer decipher to what
// the fuzzer chose.
const uint8_t kLineKey[16] = {0x94, 0xF0, 0x27, 0x3B, 0x6A, 0xD1, 0x8C, 0x5E,
                              0x41, 0xB9, 0xE7, 0x2D, 0x08, 0xC3, 0x6A, 0xF5};
// The host's share of the session key. SessionSeed splits it into halves and puts each after four
// of the card's random bytes.
const uint8_t kSessionKeyTail[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// Aborts rather than returning a failure, because a fuzzer records a crash together with the input
// that caused it. Unlike assert, it also works in builds with NDEBUG.
void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Two-key triple DES in ECB mode. Padding is off, so the input must be whole 8-byte blocks and the
// output has the same length; callers pass their data through Pad first, or hand over the 128-byte
// modulus.
Bytes Ecb(const uint8_t* key, const Bytes& in, bool encrypt)
{
    // EVP may write up to a block beyond the input length, hence the spare 8 bytes; the resize
    // below trims to what was really written.
    Bytes out(in.size() + 8);
    int n = 0, fin = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key, nullptr, encrypt);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &fin);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(n + fin));
    return out;
}

// Fills up to a block boundary with 80 and then zeros: 5 bytes gain 80 00 00. Input that already
// ends on a boundary, empty input included, is returned unchanged, with no marker added.
Bytes Pad(Bytes b)
{
    if (b.size() % 8 != 0) {
        b.push_back(0x80);
        while (b.size() % 8 != 0)
            b.push_back(0);
    }
    return b;
}

// The length is big-endian in two bytes, so 1024 becomes 04 00. Callers pass dir 2 to write a
// frame and 1 to read an answer, and flag 80 when the frame is enciphered.
Bytes Cdb(uint8_t dir, size_t len, uint8_t flag)
{
    return {0xFF, 'W', 'E', 'N', 'R', 'A', dir, uint8_t(len >> 8), uint8_t(len), flag};
}

// Write a frame and read its answer; the answer frame's invariants.
void FrameExchange(vkey::CVirtualKey& key, const Bytes& frame, uint8_t flag, bool sessionSealed)
{
    std::vector<uint8_t> in;
    const Bytes w = Cdb(2, frame.size(), flag);
    // Refusing arbitrary bytes is a legitimate outcome, for the write as for the read, so only an
    // exchange that both accept is checked.
    if (key.Scsi(w.data(), w.size(), frame.data(), frame.size(), in, 0) != vkey::ScsiResult::Good)
        return;
    const Bytes r = Cdb(1, 1024, flag);
    if (key.Scsi(r.data(), r.size(), nullptr, 0, in, 1024) != vkey::ScsiResult::Good)
        return;
    Check(in.size() <= 1024, "read within its buffer");
    // The first two bytes count what follows them: 00 02 90 00 is 4 bytes and announces 2. A
    // session-sealed answer hides that count, so all that can be asked of it is to be non-empty
    // whole blocks.
    const bool clearFrame = in.size() >= 4 && (size_t(in[0]) << 8 | in[1]) == in.size() - 2;
    Check(clearFrame || (sessionSealed && in.size() % 8 == 0 && !in.empty()), "answer frame length");
}

// Reads until no report is left. The first report of an answer carries the data length in bytes 2
// and 3, and the data comes in 8-byte reports, so a length of 10 demands two more. The length is
// copied out first because the next read overwrites r.
void DrainHid(vkey::CVirtualKey& key)
{
    std::array<uint8_t, 8> r{};
    while (key.HidRead(r)) {
        const size_t len = size_t(r[2]) << 8 | r[3];
        for (size_t got = 0; got < len; got += 8)
            Check(key.HidRead(r), "data reports the answer announced");
    }
}

// A saved key to start inputs from. The session key means something only when sessionReady is set.
struct Seed {
    Bytes state;
    bool sessionReady = false;
    Bytes sessionKey;
};

// A display key with a session agreed by the harness playing the host.
Seed SessionSeed(vkey::CVirtualKey& key)
{
    Seed s;
    std::vector<uint8_t> in;
    const Bytes start = {0x00, 0x0A, 0xD0, 0x41, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes w = Cdb(2, start.size(), 0), r = Cdb(1, 255, 0);
    key.Scsi(w.data(), w.size(), start.data(), start.size(), in, 0);
    key.Scsi(r.data(), r.size(), nullptr, 0, in, 255);
    // The 144 bytes are read as 4 of header, 8 random at offset 4, the 128-byte enciphered modulus
    // at offset 14 and 2 at the end. With another size the seed stays without a session, and
    // operation 4 falls back to line-sealed frames.
    if (in.size() != 144)
        return s;
    const Bytes rnd(in.begin() + 4, in.begin() + 12);
    // The 8 random bytes are doubled to make the 16-byte key that deciphers the modulus.
    Bytes rr = rnd;
    rr.insert(rr.end(), rnd.begin(), rnd.end());
    const Bytes modulus = Ecb(rr.data(), Bytes(in.begin() + 14, in.end() - 2), false);
    // The session key interleaves both sides: random bytes 0-3, tail 0-3, random bytes 4-7, tail
    // 4-7.
    Bytes sk(rnd.begin(), rnd.begin() + 4);
    sk.insert(sk.end(), kSessionKeyTail, kSessionKeyTail + 4);
    sk.insert(sk.end(), rnd.begin() + 4, rnd.end());
    sk.insert(sk.end(), kSessionKeyTail + 4, kSessionKeyTail + 8);
    // The length 8A is 138: 7 more header bytes, 128 of wrapped key (the 80 at the end of the
    // header) and 3 zeros. A modulus of another size would need both numbers changed.
    Bytes frame = {0x00, 0x8A, 0xD0, 0x43, 0, 0, 0, 0, 0x80};
    const Bytes wrapped = vkeytest::RsaPublicEncrypt(modulus, sk, RSA_PKCS1_PADDING);
    frame.insert(frame.end(), wrapped.begin(), wrapped.end());
    frame.insert(frame.end(), {0, 0, 0});
    const Bytes w2 = Cdb(2, frame.size(), 0);
    key.Scsi(w2.data(), w2.size(), frame.data(), frame.size(), in, 0);
    key.Scsi(r.data(), r.size(), nullptr, 0, in, 255);
    s.sessionReady = in.size() == 4 && in[2] == 0x90;
    s.sessionKey = sk;
    return s;
}

// Built once, on the first call, since creating keys and agreeing a session need not be repeated
// for each input. The order of kinds matters: the first input byte picks by position, so
// reordering or adding a kind changes what existing corpus files test.
const std::vector<Seed>& Seeds()
{
    static const std::vector<Seed> seeds = [] {
        vkey::KeySettings settings;
        std::copy(kLineKey, kLineKey + 16, settings.lineKey.begin());
        std::vector<Seed> out;
        const struct {
            uint8_t type;
            bool formatted;
        } kinds[] = {{20, true}, {21, false}, {35, true}, {39, false}, {34, true}, {33, false}};
        for (const auto& k : kinds) {
            std::string error;
            auto key = vkey::CVirtualKey::Create(k.type, "", "FUZZ1", k.formatted, settings, error);
            Check(key != nullptr, "seed key");
            Seed s;
            if (k.type == 34)
                s = SessionSeed(*key);
            s.state = key->Save();
            out.push_back(s);
        }
        return out;
    }();
    return seeds;
}

}  // namespace

// Each call loads a fresh key from the chosen seed, so no input depends on the one before and a
// failure can be replayed alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // With six seeds, a first byte of 10 picks index 4, the type 34 key with the session.
    const Seed& seed = Seeds()[data[0] % Seeds().size()];
    vkey::KeySettings settings;
    std::copy(kLineKey, kLineKey + 16, settings.lineKey.begin());
    std::string error;
    std::unique_ptr<vkey::CVirtualKey> key = vkey::CVirtualKey::Load(seed.state, settings, error);
    Check(key != nullptr, "seed state loads");

    size_t pos = 1;
    while (pos + 2 <= size) {
        const uint8_t op = data[pos] % 8;
        // A length beyond the end is cut to what is left: at pos 1 of 8 bytes, a length byte of
        // 200 gives 5. The loop condition keeps the subtraction from wrapping, and a lone last
        // byte is ignored.
        const size_t len = std::min<size_t>(data[pos + 1], size - pos - 2);
        const Bytes p(data + pos + 2, data + pos + 2 + len);
        pos += 2 + len;
        switch (op) {
        case 0: {   // one output report, of whatever size came
            // An allocation of exactly the report's size lets a memory checker catch a read one
            // byte past it, which spare room in a vector could hide.
            std::unique_ptr<uint8_t[]> exact(new uint8_t[p.empty() ? 1 : p.size()]);
            std::copy(p.begin(), p.end(), exact.get());
            key->HidWrite(p.empty() ? nullptr : exact.get(), p.size());
            break;
        }
        case 1:
            DrainHid(*key);
            break;
        case 2: {   // a raw command block and data phase
            // The first byte gives a command block of 0 to 16 bytes and the rest is data out: with
            // 30 bytes and a first byte of 10, the block takes 10 and the data 19.
            const size_t cdbLen = p.empty() ? 0 : std::min<size_t>(p[0] % 17, p.size() - 1);
            const Bytes cdb(p.begin() + (p.empty() ? 0 : 1), p.begin() + (p.empty() ? 0 : 1 + cdbLen));
            const Bytes out(p.begin() + (p.empty() ? 0 : 1 + cdbLen), p.end());
            std::vector<uint8_t> in;
            // The fuzzer also steers the read capacity, from 0 to 1020 through the first data
            // byte, so very small buffers get tried.
            const size_t cap = out.empty() ? 200 : out[0] * 4u;
            key->Scsi(cdb.empty() ? nullptr : cdb.data(), cdb.size(), out.data(), out.size(), in, cap);
            Check(in.size() <= cap, "data in within its capacity");
            break;
        }
        case 3:   // a frame in clear
            if (!p.empty())
                FrameExchange(*key, p, 0, false);
            break;
        case 4: {   // an enciphered frame: line-sealed 10X data, or a session-sealed frame
            if (p.size() < 4)
                break;
            if (seed.sessionReady) {
                FrameExchange(*key, Ecb(seed.sessionKey.data(), Pad(p), true), 0x80, true);
            } else {
                Bytes plain;
                // The plain length goes in front of the data before padding, so the receiver can
                // tell data from fill. The four bytes before the data supply the header.
                const size_t n = p.size() - 4;
                if (n <= 254) {
                    plain.push_back(uint8_t(n));
                } else {
                    plain = {0, uint8_t(n >> 8), uint8_t(n)};
                }
                plain.insert(plain.end(), p.begin() + 4, p.end());
                const Bytes c = n == 0 ? Bytes{} : Ecb(kLineKey, Pad(plain), true);
                Bytes frame = {0x80, p[1], p[2], p[3]};
                // The outer length counts enciphered bytes. 247 data bytes seal to 248 and fit the
                // one-byte form; 248 seal to 256 and need the three-byte form, 00 01 00. Without
                // data, the fuzzer's own p[0] stands in that place.
                if (c.empty()) {
                    frame.push_back(p[0]);
                } else if (c.size() <= 254) {
                    frame.push_back(uint8_t(c.size()));
                } else {
                    frame.insert(frame.end(), {0, uint8_t(c.size() >> 8), uint8_t(c.size())});
                }
                frame.insert(frame.end(), c.begin(), c.end());
                FrameExchange(*key, frame, 0x80, false);
            }
            break;
        }
        case 5: {   // a HID frame from an APDU-like payload, line-sealed when CLA says so
            if (p.size() < 5)
                break;
            Bytes body(p.begin() + 5, p.end());
            if ((p[0] & 0x80) && !body.empty()) {
                Bytes plain = {uint8_t(body.size())};
                plain.insert(plain.end(), body.begin(), body.end());
                body = Ecb(kLineKey, Pad(plain), true);
            }
            // The header fills one report exactly, so the body starts with the second; the last
            // report is filled up with zeros.
            Bytes frame = {p[0], p[1], p[2], p[3], body.empty() ? p[4] : uint8_t(body.size()), 0,
                           uint8_t(body.size()), 0};
            frame.insert(frame.end(), body.begin(), body.end());
            for (size_t off = 0; off < frame.size(); off += 8) {
                uint8_t report[8] = {};
                std::copy(frame.begin() + off, frame.begin() + std::min(frame.size(), off + 8), report);
                key->HidFlush();
                key->HidWrite(report, 8);
            }
            DrainHid(*key);
            break;
        }
        case 6: {   // scripts and the person's side
            const uint8_t what = p.empty() ? 0 : p[0];
            // Kept to 1 to 4 so that a script has a chance to strike within the few commands of
            // one input: a byte of 7 gives 4.
            const int k = p.size() > 1 ? p[1] % 4 + 1 : 1;
            switch (what % 8) {
            case 0: key->ScriptStatusWord(k, uint16_t(p.size() > 3 ? p[2] << 8 | p[3] : 0x6A82)); break;
            case 1: key->ScriptGetResponse(k); break;
            case 2: key->ScriptWrongLength(k); break;
            case 3: key->ScriptRemoveDuring(k); break;
            case 4: key->PressButton(); break;
            case 5: key->DisplayConfirm(); break;
            // The whole payload is typed, the selecting byte included, so non-digits reach the
            // keypad too. A string of digits gets here only when it starts with 6, whose code 54
            // leaves 6 modulo 8.
            case 6: key->KeypadEnter(std::string(p.begin(), p.end())); break;
            default: key->ScriptPressAfterPolls(k); break;
            }
            break;
        }
        default: {   // save and load in the middle of anything
            // The loaded key replaces the old one, so the operations that follow run on what the
            // saved bytes alone carry.
            const Bytes saved = key->Save();
            key = vkey::CVirtualKey::Load(saved, settings, error);
            Check(key != nullptr, "a saved key loads");
            Check(key->Save() == saved, "a loaded key saves the same bytes");
            break;
        }
        }
        key->ClearTrace();
    }
    // Repeats the round trip at the end, so inputs without a save operation are checked too.
    const Bytes saved = key->Save();
    auto again = vkey::CVirtualKey::Load(saved, settings, error);
    Check(again != nullptr && again->Save() == saved, "final state round trip");
    return 0;
}
