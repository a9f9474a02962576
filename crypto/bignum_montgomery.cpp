// Modular exponentiation in Montgomery form, the fast path of wnrBigModPower for odd
// moduli. Reducing each product by long division costs as much again as the product;
// Montgomery reduction (Handbook of Applied Cryptography, algorithm 14.32) replaces the
// division by multiply-adds, at the price of moving the base into Montgomery form once
// (one long division) and the result out of it (one more reduction). Products and their
// reduction are summed column by column (product scanning), so each column's sum stays
// in registers instead of going through memory limb by limb. The exponent is scanned left
// to right two bits at a time, as on the division path; both paths give the same value.
//
// Limbs are 64 bits wide where the compiler offers a 128-bit product, else 32 bits; both
// widths are built wherever the wider one exists, so tests can check each. Every array
// holding a value derived from the base lives in one stack block that is wiped before
// return. The arithmetic is not constant-time (the exponent is public), but memory is
// addressed by position only, apart from the window's choice of precomputed power.
#include "crypto/bignum.h"
#include "crypto/bignum_detail.h"

#include "platform/secure_wipe.h"

namespace {

// Sized for RSA moduli, which have at most 64 digits (2048 bits). A modulus that also
// fills the capacity's headroom digit takes the division path.
constexpr uint32_t kMaxModulusDigits = WNR_MAX_DIGITS - 1;

template <typename Limb> struct LimbTraits;
template <> struct LimbTraits<uint32_t> { typedef uint64_t Wide; };
#if WNR_BIG_HAVE_LIMB64
template <> struct LimbTraits<uint64_t> { __extension__ typedef unsigned __int128 Wide; };
#endif

template <typename Limb>
struct Mont {
    typedef typename LimbTraits<Limb>::Wide Wide;
    static constexpr uint32_t kBits = 8 * sizeof(Limb);
    static constexpr uint32_t kDigitsPerLimb = sizeof(Limb) / sizeof(uint32_t);
    static constexpr uint32_t kMaxLimbs = kMaxModulusDigits / kDigitsPerLimb;
    static constexpr Limb kLimbMax = static_cast<Limb>(~static_cast<Limb>(0));

    // Every array that holds a value derived from the base, wiped as one block.
    struct Work {
        Limb n[kMaxLimbs];
        Limb q[kMaxLimbs];          // the multiples of n of one reduction
        Limb scratch[kMaxLimbs];    // the final subtraction of one reduction
        Limb base[kMaxLimbs];       // the base, reduced
        Limb shiftedN[kMaxLimbs];   // n and the remainder, normalised for long division
        Limb remainder[kMaxLimbs + 1];
        Limb powers[3][kMaxLimbs];  // b, b^2, b^3 in Montgomery form
        Limb t[kMaxLimbs];
        uint32_t residue[kMaxModulusDigits];
    };

    // The modulus n of k limbs, -n^-1 mod 2^kBits, and the work arrays of a reduction.
    struct Modulus {
        const Limb* n;
        uint32_t k;
        Limb n0inv;
        Limb* q;
        Limb* scratch;
    };

    // -n0^-1 mod 2^kBits for odd n0 by Newton's iteration: n0 is its own inverse modulo 8,
    // and each step doubles the number of correct low bits (3, 6, ..., 96).
    static Limb NegInverse(Limb n0)
    {
        Limb inv = n0;
        for (int i = 0; i < 5; ++i)
            inv = static_cast<Limb>(inv * static_cast<Limb>(2 - n0 * inv));
        return static_cast<Limb>(0 - inv);
    }

    // A column accumulator of three limbs: c2 above the two of acc. A column sums at most
    // 2k + 1 products below 2^2w each, far below 2^3w.
    struct Column {
        Wide acc = 0;
        Limb c2 = 0;

        void Add(Limb x, Limb y)
        {
            c2 = static_cast<Limb>(c2 + __builtin_add_overflow(acc, static_cast<Wide>(x) * y, &acc));
        }
        void AddLimb(Limb x)
        {
            c2 = static_cast<Limb>(c2 + __builtin_add_overflow(acc, static_cast<Wide>(x), &acc));
        }
        // this += 2 * other
        void AddTwice(const Column& other)
        {
            const Limb top = static_cast<Limb>((other.c2 << 1) | static_cast<Limb>(other.acc >> (2 * kBits - 1)));
            c2 = static_cast<Limb>(c2 + top + __builtin_add_overflow(acc, other.acc << 1, &acc));
        }
        Limb Low() const { return static_cast<Limb>(acc); }
        // Moves to the next column and returns the limb that leaves.
        Limb Shift()
        {
            const Limb out = static_cast<Limb>(acc);
            acc = (acc >> kBits) | (static_cast<Wide>(c2) << kBits);
            c2 = 0;
            return out;
        }
    };

    // Montgomery reduction in product-scanning form: out = P * R^-1 mod n, R = 2^(kBits k),
    // for a value P below n * R whose columns addProduct(col, i) adds. Column i of P and
    // of q * n are summed together, where q[i], chosen when column i is reached, makes the
    // column's low limb zero; after k columns the sum is a multiple of R, and the upper
    // columns are (P + q n) / R, below 2n, which one subtraction brings below n.
    // out[i - k] is written once column i is summed, so a source whose limbs below
    // i - k + 1 column i no longer reads may be out itself.
    template <typename ProductColumn>
    static void Reduce(Limb* out, const Modulus& m, ProductColumn addProduct)
    {
        const uint32_t k = m.k;
        const Limb* n = m.n;
        Limb* q = m.q;
        Column col;
        for (uint32_t i = 0; i < k; ++i) {
            addProduct(col, i);
            for (uint32_t j = 0; j < i; ++j)
                col.Add(q[j], n[i - j]);
            q[i] = static_cast<Limb>(col.Low() * m.n0inv);
            col.Add(q[i], n[0]);
            col.Shift();  // zero
        }
        for (uint32_t i = k; i < 2 * k - 1; ++i) {
            addProduct(col, i);
            for (uint32_t j = i - k + 1; j < k; ++j)
                col.Add(q[j], n[i - j]);
            out[i - k] = col.Shift();
        }
        out[k - 1] = col.Shift();
        const Limb top = col.Low();

        // The subtraction is always done and its result chosen by a mask, so no branch
        // follows the value. It was at least n when it carried out of the top limb or the
        // subtraction did not borrow.
        Limb* diff = m.scratch;
        Limb borrow = 0;
        for (uint32_t j = 0; j < k; ++j) {
            const Wide d = static_cast<Wide>(out[j]) - n[j] - borrow;
            diff[j] = static_cast<Limb>(d);
            borrow = static_cast<Limb>(d >> kBits) & 1;
        }
        const Limb mask = static_cast<Limb>(0 - (top | (borrow ^ 1)));
        for (uint32_t j = 0; j < k; ++j)
            out[j] = static_cast<Limb>((diff[j] & mask) | (out[j] & ~mask));
    }

    // out = x * y * R^-1 mod n for x, y below n; out may be x or y.
    static void Multiply(Limb* out, const Limb* x, const Limb* y, const Modulus& m)
    {
        const uint32_t k = m.k;
        Reduce(out, m, [=](Column& col, uint32_t i) {
            const uint32_t last = (i < k) ? i : k - 1;
            for (uint32_t j = (i < k) ? 0 : i - k + 1; j <= last; ++j)
                col.Add(x[j], y[i - j]);
        });
    }

    // out = x^2 * R^-1 mod n for x below n; out may be x. Each cross product x[j] x[i - j],
    // j < i - j, is formed once and counted twice, which saves nearly half the products.
    static void Square(Limb* out, const Limb* x, const Modulus& m)
    {
        const uint32_t k = m.k;
        Reduce(out, m, [=](Column& col, uint32_t i) {
            Column cross;
            for (uint32_t j = (i < k) ? 0 : i - k + 1; 2 * j < i; ++j)
                cross.Add(x[j], x[i - j]);
            col.AddTwice(cross);
            if (i % 2 == 0)
                col.Add(x[i / 2], x[i / 2]);
        });
    }

    // out = t * R^-1 mod n, which takes t out of Montgomery form; out may be t.
    static void FromMontgomery(Limb* out, const Limb* t, const Modulus& m)
    {
        const uint32_t k = m.k;
        Reduce(out, m, [=](Column& col, uint32_t i) {
            if (i < k)
                col.AddLimb(t[i]);
        });
    }

    static void ShiftLeft(Limb* out, const Limb* x, uint32_t shift, uint32_t k)
    {
        Limb carry = 0;
        for (uint32_t j = 0; j < k; ++j) {
            const Limb limb = x[j];
            out[j] = static_cast<Limb>((limb << shift) | carry);
            carry = shift ? static_cast<Limb>(limb >> (kBits - shift)) : 0;
        }
    }

    static void ShiftRight(Limb* out, const Limb* x, uint32_t shift, uint32_t k)
    {
        for (uint32_t j = 0; j < k; ++j) {
            const Limb above = (shift && j + 1 < k) ? static_cast<Limb>(x[j + 1] << (kBits - shift)) : 0;
            out[j] = static_cast<Limb>((x[j] >> shift) | above);
        }
    }

    // out = x * R mod n for x below n, which puts x into Montgomery form: k steps of long
    // division (Knuth, The Art of Computer Programming, 4.3.1, algorithm D), each of which
    // appends a zero limb to the remainder and divides by n again. Divisor and remainder
    // are shifted until the divisor's top bit is set; then the quotient limb estimated
    // from the top limbs and corrected with the next one is at most one too large.
    static void ToMontgomery(Limb* out, const Limb* x, const Modulus& m, Work& w)
    {
        const uint32_t k = m.k;
        Limb* nn = w.shiftedN;
        Limb* u = w.remainder;
        uint32_t shift = 0;
        while (((m.n[k - 1] << shift) >> (kBits - 1)) == 0)
            ++shift;
        ShiftLeft(nn, m.n, shift, k);
        ShiftLeft(u, x, shift, k);  // below nn, so nothing leaves the top
        const Limb top = nn[k - 1];

        for (uint32_t step = 0; step < k; ++step) {
            for (uint32_t j = k; j > 0; --j)
                u[j] = u[j - 1];
            u[0] = 0;

            // u[k] <= top because the remainder was below nn.
            const Wide numerator = (static_cast<Wide>(u[k]) << kBits) | u[k - 1];
            Wide estimate = numerator / top;
            if (estimate > kLimbMax)
                estimate = kLimbMax;
            Wide rest = numerator - estimate * top;
            if (k >= 2) {
                while (rest <= kLimbMax && estimate * nn[k - 2] > ((rest << kBits) | u[k - 2])) {
                    --estimate;
                    rest += top;
                }
            }

            // u -= estimate * nn; a borrow out of the top means one too many.
            const Limb qLimb = static_cast<Limb>(estimate);
            Limb carry = 0;
            Limb borrow = 0;
            for (uint32_t j = 0; j < k; ++j) {
                const Wide product = static_cast<Wide>(qLimb) * nn[j] + carry;
                carry = static_cast<Limb>(product >> kBits);
                const Wide d = static_cast<Wide>(u[j]) - static_cast<Limb>(product) - borrow;
                u[j] = static_cast<Limb>(d);
                borrow = static_cast<Limb>(d >> kBits) & 1;
            }
            const Wide d = static_cast<Wide>(u[k]) - carry - borrow;
            u[k] = static_cast<Limb>(d);
            if ((d >> kBits) != 0) {
                Limb c = 0;
                for (uint32_t j = 0; j < k; ++j) {
                    const Wide sum = static_cast<Wide>(u[j]) + nn[j] + c;
                    u[j] = static_cast<Limb>(sum);
                    c = static_cast<Limb>(sum >> kBits);
                }
                u[k] = static_cast<Limb>(u[k] + c);  // back to zero
            }
        }
        ShiftRight(out, u, shift, k);
    }

    // out (k limbs) = the first used digits of digits, zero above.
    static void ToLimbs(Limb* out, const uint32_t* digits, uint32_t used, uint32_t k)
    {
        for (uint32_t i = 0; i < k; ++i) {
            Limb limb = 0;
            for (uint32_t j = 0; j < kDigitsPerLimb; ++j) {
                const uint32_t index = i * kDigitsPerLimb + j;
                if (index < used)
                    limb |= static_cast<Limb>(static_cast<Limb>(digits[index]) << (32 * j));
            }
            out[i] = limb;
        }
    }

    static void FromLimbs(uint32_t* digits, uint32_t count, const Limb* limbs)
    {
        for (uint32_t index = 0; index < count; ++index)
            digits[index] = static_cast<uint32_t>(limbs[index / kDigitsPerLimb] >> (32 * (index % kDigitsPerLimb)));
    }

    static bool Power(uint32_t* a, const uint32_t* b, const uint32_t* c, uint32_t cn, const uint32_t* d, uint32_t dn)
    {
        if (cn > WNR_MAX_DIGITS || dn > WNR_MAX_DIGITS)
            return false;
        const uint32_t dUsed = wnrBigUsedDigits(d, dn);
        if (dUsed == 0 || dUsed > kMaxModulusDigits || (d[0] & 1) == 0)
            return false;
        const uint32_t cUsed = wnrBigUsedDigits(c, cn);
        if (cUsed == 0) {
            // 1, unreduced even for a modulus of 1, as on the division path.
            wnrBigClear(a, dn);
            a[0] = 1;
            return true;
        }

        Work w;
        const uint32_t k = (dUsed + kDigitsPerLimb - 1) / kDigitsPerLimb;
        ToLimbs(w.n, d, dUsed, k);
        const Modulus m = {w.n, k, NegInverse(w.n[0]), w.q, w.scratch};

        // A base at or above the modulus is reduced first (never so for RSA, whose input
        // is checked to be below it).
        const uint32_t bUsed = wnrBigUsedDigits(b, dn);
        if (bUsed > dUsed || (bUsed == dUsed && wnrBigCompare(b, d, dUsed) >= 0)) {
            wnrBigModulo(w.residue, b, dn, d, dUsed);
            ToLimbs(w.base, w.residue, dUsed, k);
        } else {
            ToLimbs(w.base, b, bUsed, k);
        }
        ToMontgomery(w.powers[0], w.base, m, w);

        // Only the powers that some bit pair of the exponent selects: b^2 for pairs 10
        // and 11, b^3 for 11. (An exponent of 65537 needs neither.)
        bool needSquare = false;
        bool needCube = false;
        for (uint32_t i = 0; i < cUsed; ++i) {
            needSquare = needSquare || (c[i] & 0xAAAAAAAAu) != 0;
            needCube = needCube || (c[i] & (c[i] >> 1) & 0x55555555u) != 0;
        }
        if (needSquare)
            Square(w.powers[1], w.powers[0], m);
        if (needCube)
            Multiply(w.powers[2], w.powers[1], w.powers[0], m);

        // Left to right, two bits at a time. Until the first non-zero pair t is 1, whose
        // squares are 1 and whose product with a power is that power: copying the power
        // then gives the same value without converting 1 into Montgomery form.
        bool tIsOne = true;
        for (uint32_t i = cUsed; i > 0; --i) {
            uint32_t bits = c[i - 1];
            uint32_t pairs = 16;
            if (i == cUsed) {
                while ((bits >> 30) == 0) {
                    bits <<= 2;
                    --pairs;
                }
            }
            for (; pairs > 0; --pairs, bits <<= 2) {
                const uint32_t pair = bits >> 30;
                if (!tIsOne) {
                    Square(w.t, w.t, m);
                    Square(w.t, w.t, m);
                    if (pair != 0)
                        Multiply(w.t, w.t, w.powers[pair - 1], m);
                } else if (pair != 0) {
                    for (uint32_t j = 0; j < k; ++j)
                        w.t[j] = w.powers[pair - 1][j];
                    tIsOne = false;
                }
            }
        }

        FromMontgomery(w.t, w.t, m);
        wnrBigClear(a, dn);
        FromLimbs(a, dUsed, w.t);

        platform::SecureWipe(&w, sizeof w);
        return true;
    }
};

}  // namespace

namespace bignum_detail {

bool ModPowerMontgomery32(uint32_t* a, const uint32_t* b, const uint32_t* c, uint32_t cn, const uint32_t* d, uint32_t dn)
{
    return Mont<uint32_t>::Power(a, b, c, cn, d, dn);
}

#if WNR_BIG_HAVE_LIMB64
bool ModPowerMontgomery64(uint32_t* a, const uint32_t* b, const uint32_t* c, uint32_t cn, const uint32_t* d, uint32_t dn)
{
    return Mont<uint64_t>::Power(a, b, c, cn, d, dn);
}
#endif

}  // namespace bignum_detail
