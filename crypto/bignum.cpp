// Multi-precision arithmetic on fixed-capacity digit arrays, for the RSA public-key
// operations. Multiplication is schoolbook over the used digits, division is long
// division with a normalising shift (the quotient digit estimated from the top two digits
// of the window and corrected upward), and exponentiation scans the exponent left to
// right two bits at a time. For an odd modulus (every RSA modulus) the exponentiation
// runs in Montgomery form instead (bignum_montgomery.cpp), which gives the same value
// without a division per product. Every array that held an intermediate value is wiped
// with platform::SecureWipe before the routine returns, so nothing of a value lingers in
// a dead stack frame.
#include "crypto/bignum.h"

#include "crypto/bignum_detail.h"

#include "platform/secure_wipe.h"

namespace {

constexpr uint32_t kDoubleDigits = 2 * WNR_MAX_DIGITS;   // a product
constexpr uint32_t kDividendDigits = kDoubleDigits + 1;  // a shifted dividend

inline uint32_t LowHalf(uint32_t x) { return x & 0xFFFFu; }
inline uint32_t HighHalf(uint32_t x) { return x >> 16; }

// The quotient of b (two digits) by a normalised c (top bit set), b[1] < c. Each 16-bit
// half of the quotient is first estimated with a 32-by-16-bit division by the divisor's
// high half plus one, which can only fall short, and then raised one step at a time; with
// c normalised the estimate is at most a few steps short.
uint32_t DivNormalised(uint32_t b1, uint32_t b0, uint32_t c)
{
    const uint32_t cHigh = HighHalf(c);
    const uint64_t cShifted = static_cast<uint64_t>(c) << 16;
    uint64_t rest = (static_cast<uint64_t>(b1) << 32) | b0;

    uint32_t qHigh = (cHigh == 0xFFFFu) ? HighHalf(b1) : b1 / (cHigh + 1);
    rest -= static_cast<uint64_t>(qHigh) * cShifted;
    while (rest >= cShifted) {
        rest -= cShifted;
        ++qHigh;
    }

    // rest < c * 2^16 now, so its top 32 bits are below c.
    const uint32_t restTop = static_cast<uint32_t>(rest >> 16);
    uint32_t qLow = (cHigh == 0xFFFFu) ? HighHalf(restTop) : restTop / (cHigh + 1);
    rest -= static_cast<uint64_t>(qLow) * c;
    while (rest >= c) {
        rest -= c;
        ++qLow;
    }
    return (qHigh << 16) + qLow;
}

}  // namespace

void wnrBigMulDigitPair(uint32_t out[2], uint32_t b, uint32_t c)
{
    const uint32_t lowLow = LowHalf(b) * LowHalf(c);
    const uint32_t lowHigh = LowHalf(b) * HighHalf(c);
    const uint32_t highLow = HighHalf(b) * LowHalf(c);
    uint32_t high = HighHalf(b) * HighHalf(c);

    uint32_t middle = lowHigh + highLow;
    if (middle < lowHigh)
        high += 0x10000u;  // the middle sum carried into bit 48
    const uint32_t low = lowLow + (middle << 16);
    if (low < lowLow)
        ++high;
    high += middle >> 16;

    out[0] = low;
    out[1] = high;
}

void wnrBigDivDoubleDigit(uint32_t* out, const uint32_t b[2], uint32_t c)
{
    if (c == 0 || b[1] >= c) {
        *out = 0xFFFFFFFFu;
        return;
    }
    // Normalise so the half-digit estimates are close; the quotient is unchanged.
    const uint32_t shift = 32 - wnrBigBitLength(c);
    uint32_t b1 = b[1];
    uint32_t b0 = b[0];
    if (shift != 0) {
        b1 = (b1 << shift) | (b0 >> (32 - shift));
        b0 <<= shift;
        c <<= shift;
    }
    *out = DivNormalised(b1, b0, c);
}

uint32_t wnrBigBitLength(uint32_t digit)
{
    uint32_t bits = 0;
    for (uint32_t step = 16; step != 0; step >>= 1) {
        if (digit >> step) {
            digit >>= step;
            bits += step;
        }
    }
    return bits + digit;  // digit is 0 or 1 here
}

void wnrBigClear(uint32_t* a, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        a[i] = 0;
}

void wnrBigCopy(uint32_t* a, const uint32_t* b, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        a[i] = b[i];
}

uint32_t wnrBigUsedDigits(const uint32_t* a, uint32_t n)
{
    while (n > 0 && a[n - 1] == 0)
        --n;
    return n;
}

int wnrBigCompare(const uint32_t* a, const uint32_t* b, uint32_t n)
{
    while (n > 0) {
        --n;
        if (a[n] > b[n])
            return 1;
        if (a[n] < b[n])
            return -1;
    }
    return 0;
}

uint32_t wnrBigSubtract(uint32_t* a, const uint32_t* b, const uint32_t* c, uint32_t n)
{
    // In 64 bits a step that goes below zero wraps, setting the top bit: that is the
    // borrow, found without a branch the processor would mispredict half the time.
    uint32_t borrow = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t diff = static_cast<uint64_t>(b[i]) - c[i] - borrow;
        a[i] = static_cast<uint32_t>(diff);
        borrow = static_cast<uint32_t>(diff >> 63);
    }
    return borrow;
}

uint32_t wnrBigShiftLeft(uint32_t* a, const uint32_t* b, uint32_t k, uint32_t n)
{
    if (k >= 32)
        return 0;
    if (k == 0) {
        wnrBigCopy(a, b, n);
        return 0;
    }
    uint32_t carry = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t bi = b[i];
        a[i] = (bi << k) | carry;
        carry = bi >> (32 - k);
    }
    return carry;
}

uint32_t wnrBigShiftRight(uint32_t* a, const uint32_t* b, uint32_t k, uint32_t n)
{
    if (k >= 32)
        return 0;
    if (k == 0) {
        wnrBigCopy(a, b, n);
        return 0;
    }
    uint32_t carry = 0;
    for (uint32_t i = n; i > 0; --i) {
        const uint32_t bi = b[i - 1];
        a[i - 1] = (bi >> k) | carry;
        carry = bi << (32 - k);
    }
    return carry;
}

uint32_t wnrBigMulAddDigit(uint32_t* a, const uint32_t* b, uint32_t c, const uint32_t* d, uint32_t n)
{
    if (c == 0)
        return 0;
    // (2^32 - 1)^2 + 2 * (2^32 - 1) = 2^64 - 1: one 64-bit word holds every step.
    uint32_t carry = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t sum = static_cast<uint64_t>(c) * d[i] + b[i] + carry;
        a[i] = static_cast<uint32_t>(sum);
        carry = static_cast<uint32_t>(sum >> 32);
    }
    return carry;
}

uint32_t wnrBigMulSubDigit(uint32_t* a, const uint32_t* b, uint32_t c, const uint32_t* d, uint32_t n)
{
    if (c == 0)
        return 0;
    // The product does not wait for the previous borrow; only a subtraction and a shift
    // do. b[i] - low - borrow lies in (-2^33, 2^32): wrapped to 64 bits, its high word is
    // 0, 2^32 - 1 or 2^32 - 2, that is minus the 0, 1 or 2 words it borrowed.
    uint32_t borrow = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t product = static_cast<uint64_t>(c) * d[i];
        const uint64_t diff = static_cast<uint64_t>(b[i]) - static_cast<uint32_t>(product) - borrow;
        a[i] = static_cast<uint32_t>(diff);
        borrow = static_cast<uint32_t>(product >> 32) - static_cast<uint32_t>(diff >> 32);
    }
    return borrow;
}

void wnrBigFromBytes(uint32_t* a, uint32_t n, const uint8_t* bytes, uint32_t len)
{
    // Walk from the least significant (last) byte, four bytes to a digit while a whole
    // digit is left; 64-bit counters keep 4n from wrapping.
    uint64_t pos = len;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t digit = 0;
        if (pos >= 4) {
            pos -= 4;
            digit = (static_cast<uint32_t>(bytes[pos]) << 24) | (static_cast<uint32_t>(bytes[pos + 1]) << 16) |
                    (static_cast<uint32_t>(bytes[pos + 2]) << 8) | bytes[pos + 3];
        } else {
            for (uint32_t shift = 0; pos > 0; shift += 8) {
                --pos;
                digit |= static_cast<uint32_t>(bytes[pos]) << shift;
            }
        }
        a[i] = digit;
    }
}

void wnrBigToBytes(uint8_t* bytes, uint32_t len, const uint32_t* a, uint32_t n)
{
    // fromEnd counts bytes from the least significant one; digits beyond n are zeros.
    uint32_t fromEnd = 0;
    for (uint32_t i = 0; fromEnd < len; ++i) {
        const uint32_t value = (i < n) ? a[i] : 0;
        for (uint32_t shift = 0; shift < 32 && fromEnd < len; shift += 8, ++fromEnd)
            bytes[len - 1 - fromEnd] = static_cast<uint8_t>(value >> shift);
    }
}

void wnrBigMultiply(uint32_t* a, const uint32_t* b, const uint32_t* c, uint32_t n)
{
    if (n > WNR_MAX_DIGITS)
        return;
    uint32_t product[kDoubleDigits];
    wnrBigClear(product, 2 * n);
    const uint32_t bUsed = wnrBigUsedDigits(b, n);
    const uint32_t cUsed = wnrBigUsedDigits(c, n);
    for (uint32_t i = 0; i < bUsed; ++i)
        product[i + cUsed] = wnrBigMulAddDigit(&product[i], &product[i], b[i], c, cUsed);
    wnrBigCopy(a, product, 2 * n);
    platform::SecureWipe(product, sizeof product);
}

void wnrBigDivide(uint32_t* q, uint32_t* r, const uint32_t* c, uint32_t cn, const uint32_t* d, uint32_t dn)
{
    if (cn > kDoubleDigits || dn > WNR_MAX_DIGITS)
        return;
    const uint32_t dUsed = wnrBigUsedDigits(d, dn);
    if (dUsed == 0)
        return;

    // Shift so the divisor's top digit has its top bit set; then an estimate from the
    // window's top two digits is never more than a few units short.
    uint32_t window[kDividendDigits];
    uint32_t divisor[WNR_MAX_DIGITS];
    wnrBigClear(window, kDividendDigits);  // digits above cn + 1 are read as zeros below
    const uint32_t shift = 32 - wnrBigBitLength(d[dUsed - 1]);
    window[cn] = wnrBigShiftLeft(window, c, shift, cn);
    wnrBigShiftLeft(divisor, d, shift, dUsed);
    const uint32_t top = divisor[dUsed - 1];

    wnrBigClear(q, cn);
    // The window for quotient digit i is window[i .. i + dUsed]; it stays below
    // divisor * 2^32, so its top digit never exceeds top and the estimate fits one digit.
    for (int64_t i = static_cast<int64_t>(cn) - dUsed; i >= 0; --i) {
        uint32_t* low = &window[i];
        uint32_t& high = window[i + dUsed];
        uint32_t estimate;
        if (top == 0xFFFFFFFFu)
            estimate = high;
        else
            wnrBigDivDoubleDigit(&estimate, &window[i + dUsed - 1], top + 1);

        high -= wnrBigMulSubDigit(low, low, estimate, divisor, dUsed);
        while (high != 0 || wnrBigCompare(low, divisor, dUsed) >= 0) {
            ++estimate;
            high -= wnrBigSubtract(low, low, divisor, dUsed);
        }
        q[i] = estimate;
    }

    wnrBigClear(r, dn);
    wnrBigShiftRight(r, window, shift, dUsed);

    platform::SecureWipe(window, sizeof window);
    platform::SecureWipe(divisor, sizeof divisor);
}

void wnrBigModulo(uint32_t* a, const uint32_t* b, uint32_t bn, const uint32_t* c, uint32_t cn)
{
    if (bn > kDoubleDigits || cn > WNR_MAX_DIGITS)
        return;
    uint32_t quotient[kDoubleDigits];
    wnrBigDivide(quotient, a, b, bn, c, cn);
    platform::SecureWipe(quotient, sizeof quotient);
}

void wnrBigModMultiply(uint32_t* a, const uint32_t* b, const uint32_t* c, const uint32_t* d, uint32_t n)
{
    if (n > WNR_MAX_DIGITS)
        return;
    uint32_t product[kDoubleDigits];
    wnrBigMultiply(product, b, c, n);
    wnrBigModulo(a, product, 2 * n, d, n);
    platform::SecureWipe(product, sizeof product);
}

void wnrBigModPower(uint32_t* a, const uint32_t* b, const uint32_t* c, uint32_t cn, const uint32_t* d, uint32_t dn)
{
#if WNR_BIG_HAVE_LIMB64
    if (bignum_detail::ModPowerMontgomery64(a, b, c, cn, d, dn))
        return;
#else
    if (bignum_detail::ModPowerMontgomery32(a, b, c, cn, d, dn))
        return;
#endif
    bignum_detail::ModPowerByDivision(a, b, c, cn, d, dn);
}

void bignum_detail::ModPowerByDivision(uint32_t* a, const uint32_t* b, const uint32_t* c, uint32_t cn,
                                       const uint32_t* d, uint32_t dn)
{
    if (cn > WNR_MAX_DIGITS || dn > WNR_MAX_DIGITS)
        return;
    if (wnrBigUsedDigits(d, dn) == 0) {
        wnrBigClear(a, dn);
        return;
    }

    // powers[j] = b^(j + 1) mod d (b itself unreduced), one per non-zero bit pair.
    uint32_t powers[3][WNR_MAX_DIGITS];
    uint32_t t[WNR_MAX_DIGITS];
    for (auto& power : powers)
        wnrBigClear(power, WNR_MAX_DIGITS);  // never read uninitialised, whatever happens
    wnrBigCopy(powers[0], b, dn);
    wnrBigModMultiply(powers[1], powers[0], b, d, dn);
    wnrBigModMultiply(powers[2], powers[1], b, d, dn);

    wnrBigClear(t, dn);
    t[0] = 1;

    const uint32_t cUsed = wnrBigUsedDigits(c, cn);
    for (uint32_t i = cUsed; i > 0; --i) {
        uint32_t bits = c[i - 1];
        uint32_t pairs = 16;
        if (i == cUsed) {
            // The top digit is non-zero, so this stops at its leading non-zero pair.
            while ((bits >> 30) == 0) {
                bits <<= 2;
                --pairs;
            }
        }
        for (; pairs > 0; --pairs, bits <<= 2) {
            wnrBigModMultiply(t, t, t, d, dn);
            wnrBigModMultiply(t, t, t, d, dn);
            const uint32_t pair = bits >> 30;
            if (pair != 0)
                wnrBigModMultiply(t, t, powers[pair - 1], d, dn);
        }
    }

    wnrBigCopy(a, t, dn);
    platform::SecureWipe(powers, sizeof powers);
    platform::SecureWipe(t, sizeof t);
}
