// The two ways wnrBigModPower can compute a power, reachable on their own so that tests can
// hold them against each other. wnrBigModPower takes Montgomery multiplication for an odd
// modulus of up to 64 digits (every RSA modulus) and long division for everything else;
// both give the same value for every input. Only bignum.cpp and the tests include this.
#pragma once
#include <stdint.h>

// 64-bit limbs need a 128-bit product; without one (the i686 build) the Montgomery path
// works on 32-bit limbs.
#if defined(__SIZEOF_INT128__)
#define WNR_BIG_HAVE_LIMB64 1
#else
#define WNR_BIG_HAVE_LIMB64 0
#endif

namespace bignum_detail {

// wnrBigModPower by modular multiplication and long division alone (same arguments, same
// result, same limits).
void ModPowerByDivision(uint32_t* a, const uint32_t* b, const uint32_t* c, uint32_t cn, const uint32_t* d, uint32_t dn);

// wnrBigModPower in Montgomery form with 32-bit limbs. Returns false, leaving a untouched,
// when it cannot take the input: an even or zero modulus, a modulus of more than
// WNR_MAX_DIGITS - 1 used digits, or counts beyond the capacity.
bool ModPowerMontgomery32(uint32_t* a, const uint32_t* b, const uint32_t* c, uint32_t cn, const uint32_t* d, uint32_t dn);

#if WNR_BIG_HAVE_LIMB64
// The same with 64-bit limbs and 128-bit products.
bool ModPowerMontgomery64(uint32_t* a, const uint32_t* b, const uint32_t* c, uint32_t cn, const uint32_t* d, uint32_t dn);
#endif

}  // namespace bignum_detail
