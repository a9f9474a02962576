// The host's side of the virtual key's transports, written for the tests from the frame
// formats alone (nothing of the model's own code): cutting a frame into HID reports and
// gathering the answer, the vendor SCSI command blocks, 10X and session frames, and the
// ciphers computed with OpenSSL directly, so the key's ciphertext is checked against an
// independent computation.
#pragma once

#include "common/test_data.h"
#include "vkey/model/virtual_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

namespace vkeytest {

using Bytes = std::vector<uint8_t>;

inline Bytes H(const std::string& hex)
{
    std::string clean;
    for (char c : hex)
        if (c != ' ')
            clean += c;
    return testdata::FromHex(clean);
}
inline std::string X(const Bytes& b)
{
    std::string s = testdata::ToHex(b);
    for (char& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
inline Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline vkey::KeySettings DefaultSettings()
{
    vkey::KeySettings s{};
    const Bytes k = H("94F0273B6AD18C5E41B9E72D08C36AF5");
    std::copy(k.begin(), k.end(), s.lineKey.begin());
    return s;
}

inline Bytes LineKey()
{
    return H("94F0273B6AD18C5E41B9E72D08C36AF5");
}

// Triple DES with a 16-byte (two-key) key, or single DES given as K || K, in ECB mode.
inline Bytes Tdes2Ecb(const Bytes& key, const Bytes& in, bool encrypt)
{
    Bytes out(in.size() + 8);
    int n = 0, fin = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key.data(), nullptr, encrypt), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &fin), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(n + fin));
    return out;
}

inline Bytes Pad80(Bytes b)
{
    if (b.size() % 8 == 0)
        return b;
    b.push_back(0x80);
    while (b.size() % 8 != 0)
        b.push_back(0);
    return b;
}

inline std::unique_ptr<vkey::CVirtualKey> NewKey(uint8_t type, bool formatted, const std::string& model = "")
{
    std::string error;
    auto key = vkey::CVirtualKey::Create(type, model, "ZE" + std::to_string(type) + "0001", formatted,
                                         DefaultSettings(), error);
    EXPECT_NE(key, nullptr) << error;
    return key;
}

// HID: writes the frame in 8-byte reports (zero-filled, a flush before each), then reads
// the first answer report and as many data reports as its length announces.
struct HidAnswer {
    uint16_t sw = 0;
    Bytes body;                 // the L answer bytes as they came
    std::vector<Bytes> reports; // every input report read
};

inline HidAnswer HidExchange(vkey::CVirtualKey& key, const Bytes& frame)
{
    for (size_t off = 0; off < frame.size(); off += 8) {
        uint8_t report[8] = {};
        std::copy(frame.begin() + off, frame.begin() + std::min(frame.size(), off + 8), report);
        key.HidFlush();
        key.HidWrite(report, 8);
    }
    HidAnswer a;
    std::array<uint8_t, 8> r{};
    if (!key.HidRead(r)) {
        ADD_FAILURE() << "no answer report";
        return a;
    }
    a.reports.push_back(Bytes(r.begin(), r.end()));
    a.sw = uint16_t(r[0] << 8 | r[1]);
    const size_t len = size_t(r[2]) << 8 | r[3];
    while (a.body.size() < len && key.HidRead(r)) {
        a.reports.push_back(Bytes(r.begin(), r.end()));
        a.body.insert(a.body.end(), r.begin(), r.begin() + std::min<size_t>(8, len - a.body.size()));
    }
    EXPECT_EQ(a.body.size(), len);
    std::array<uint8_t, 8> extra{};
    EXPECT_FALSE(key.HidRead(extra)) << "more reports than the answer length announces";
    return a;
}

// The HID frame of a short APDU in clear: header CLA INS P1 P2 P3 Lhi Llo 00, then data.
inline Bytes HidFrame(const Bytes& apdu)
{
    Bytes f(apdu.begin(), apdu.begin() + 4);
    if (apdu.size() == 4) {
        f.insert(f.end(), {0, 0, 0, 0});
    } else if (apdu.size() == 5) {
        f.insert(f.end(), {apdu[4], 0, 0, 0});
    } else {
        f.insert(f.end(), {apdu[4], 0, apdu[4], 0});
        f.insert(f.end(), apdu.begin() + 5, apdu.end());
    }
    return f;
}

inline Bytes VendorCdb(uint8_t dir, size_t len, uint8_t flag)
{
    return {0xFF, 'W', 'E', 'N', 'R', 'A', dir, uint8_t(len >> 8), uint8_t(len), flag};
}

// One vendor write of the frame and one read of the answer frame (capacity cap).
inline Bytes ScsiExchange(vkey::CVirtualKey& key, const Bytes& frame, uint8_t flag, size_t cap = 1024)
{
    std::vector<uint8_t> in;
    const Bytes w = VendorCdb(2, frame.size(), flag);
    EXPECT_EQ(key.Scsi(w.data(), w.size(), frame.data(), frame.size(), in, 0), vkey::ScsiResult::Good);
    const Bytes r = VendorCdb(1, cap, flag);
    EXPECT_EQ(key.Scsi(r.data(), r.size(), nullptr, 0, in, cap), vkey::ScsiResult::Good);
    return in;
}

// The 10X frame of a short APDU in clear (CLA' 00, data or Le).
inline Bytes TenXFrame(const Bytes& apdu)
{
    Bytes f = {0x00, apdu[1], apdu[2], apdu[3]};
    f.insert(f.end(), apdu.begin() + 4, apdu.end());
    if (apdu.size() > 5 && apdu.size() == size_t(apdu[4]) + 6)
        f.pop_back();   // a case-4 Le does not travel
    return f;
}

// The session frame of a short APDU: B, CLA INS P1 P2 00 00 Lc data 00 00 Le.
inline Bytes SessionFrame(const Bytes& apdu)
{
    uint8_t lc = 0, le = 0;
    Bytes data;
    if (apdu.size() == 5) {
        le = apdu[4];
    } else if (apdu.size() > 5) {
        lc = apdu[4];
        data.assign(apdu.begin() + 5, apdu.begin() + 5 + lc);
        if (apdu.size() == size_t(lc) + 6)
            le = apdu.back();
    }
    const size_t b = size_t(lc) + 10;
    Bytes f = {uint8_t(b >> 8), uint8_t(b), apdu[0], apdu[1], apdu[2], apdu[3], 0, 0, lc};
    f.reserve(f.size() + data.size() + 3);
    f.insert(f.end(), data.begin(), data.end());
    f.insert(f.end(), {0, 0, le});
    return f;
}

// Any key, any short APDU in clear: the answer data followed by SW1 SW2, as hex.
inline std::string Transmit(vkey::CVirtualKey& key, const Bytes& apdu)
{
    const uint8_t type = key.Identity().deviceType;
    if (type == 20 || type == 21) {
        HidAnswer a = HidExchange(key, HidFrame(apdu));
        a.body.push_back(uint8_t(a.sw >> 8));
        a.body.push_back(uint8_t(a.sw));
        return X(a.body);
    }
    if (type == 33 || type == 34) {
        const Bytes f = ScsiExchange(key, SessionFrame(apdu), 0, 255);
        if (f.size() < 4 || size_t(f[0] << 8 | f[1]) != f.size() - 2) {
            ADD_FAILURE() << "bad session answer frame " << X(f);
            return "";
        }
        return X(Bytes(f.begin() + 2, f.end()));
    }
    const Bytes f = ScsiExchange(key, TenXFrame(apdu), 0);
    if (f.size() < 4 || size_t(f[0] << 8 | f[1]) != f.size() - 2) {
        ADD_FAILURE() << "bad 10X answer frame " << X(f);
        return "";
    }
    return X(Bytes(f.begin() + 2, f.end()));
}

inline std::string Transmit(vkey::CVirtualKey& key, const std::string& apduHex)
{
    return Transmit(key, H(apduHex));
}

}  // namespace vkeytest
