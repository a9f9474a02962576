// Fixed-capacity multi-precision arithmetic for the RSA public-key operations: natural
// numbers of up to 2048 bits plus one guard digit, held as arrays of 32-bit digits, least
// significant digit first, with the digit count passed beside each array. Nothing here
// allocates: every temporary lives on the stack at its fixed capacity and is wiped before
// the routine returns. There is no signed arithmetic and no key generation; the host only
// ever raises a value to a public exponent.
//
// A routine whose stack temporaries could not hold the digit counts it is given (more
// than WNR_MAX_DIGITS for a single-length value, more than 2 * WNR_MAX_DIGITS for a
// double-length one) does nothing at all and leaves its destinations untouched.
#pragma once
#include <stdint.h>

#define WNR_MAX_DIGITS 65

// A number at full capacity. Products take 2 * WNR_MAX_DIGITS digits.
typedef uint32_t WNR_BIGINT[WNR_MAX_DIGITS];

// Digit-level routines.

// out[0] (low) and out[1] (high) = b * c.
void wnrBigMulDigitPair(uint32_t out[2], uint32_t b, uint32_t c);
// *out = (b[1] * 2^32 + b[0]) / c, which fits one digit when b[1] < c. When that does not
// hold (or c is 0) the quotient cannot be represented and *out is set to 0xFFFFFFFF.
void wnrBigDivDoubleDigit(uint32_t* out, const uint32_t b[2], uint32_t c);
// Number of significant bits of a digit, 0 to 32.
uint32_t wnrBigBitLength(uint32_t digit);

// Array routines: n is the digit count of every array involved unless stated; a
// destination may be the same array as a source.

void wnrBigClear(uint32_t* a, uint32_t n);
void wnrBigCopy(uint32_t* a, const uint32_t* b, uint32_t n);
// Count of digits up to and including the most significant non-zero one (0 for zero).
uint32_t wnrBigUsedDigits(const uint32_t* a, uint32_t n);
// 1 if a > b, 0 if equal, -1 if a < b.
int wnrBigCompare(const uint32_t* a, const uint32_t* b, uint32_t n);
// a = b - c; returns the borrow (0 or 1).
uint32_t wnrBigSubtract(uint32_t* a, const uint32_t* b, const uint32_t* c, uint32_t n);
// a = b << k for 0 <= k < 32; returns the bits shifted out of the top digit (in the low
// bits of the result). k of 32 or more returns 0 and leaves a untouched.
uint32_t wnrBigShiftLeft(uint32_t* a, const uint32_t* b, uint32_t k, uint32_t n);
// a = b >> k for 0 <= k < 32; returns the bits shifted out of the bottom digit (in the
// top bits of the result). k of 32 or more returns 0 and leaves a untouched.
uint32_t wnrBigShiftRight(uint32_t* a, const uint32_t* b, uint32_t k, uint32_t n);
// a = b + c * d for one digit c; returns the carry digit. c = 0 returns 0 and leaves a
// untouched.
uint32_t wnrBigMulAddDigit(uint32_t* a, const uint32_t* b, uint32_t c, const uint32_t* d, uint32_t n);
// a = b - c * d for one digit c; returns the borrow digit. c = 0 returns 0 and leaves a
// untouched.
uint32_t wnrBigMulSubDigit(uint32_t* a, const uint32_t* b, uint32_t c, const uint32_t* d, uint32_t n);

// a (n digits) = the big-endian string bytes[0..len); digits beyond the string are zero,
// bytes beyond 4n at the string's start are ignored.
void wnrBigFromBytes(uint32_t* a, uint32_t n, const uint8_t* bytes, uint32_t len);
// Writes a (n digits) as exactly len big-endian bytes, zero-filled on the left; more
// significant bytes that do not fit are dropped.
void wnrBigToBytes(uint8_t* bytes, uint32_t len, const uint32_t* a, uint32_t n);

// a (2n digits) = b * c; n <= WNR_MAX_DIGITS.
void wnrBigMultiply(uint32_t* a, const uint32_t* b, const uint32_t* c, uint32_t n);
// q (cn digits) = c / d, r (dn digits) = c mod d; cn <= 2 * WNR_MAX_DIGITS,
// dn <= WNR_MAX_DIGITS. A zero divisor leaves q and r untouched.
void wnrBigDivide(uint32_t* q, uint32_t* r, const uint32_t* c, uint32_t cn, const uint32_t* d, uint32_t dn);
// a (cn digits) = b (bn digits) mod c (cn digits); a zero c leaves a untouched.
void wnrBigModulo(uint32_t* a, const uint32_t* b, uint32_t bn, const uint32_t* c, uint32_t cn);
// a = b * c mod d, all of n digits; a zero d leaves a untouched.
void wnrBigModMultiply(uint32_t* a, const uint32_t* b, const uint32_t* c, const uint32_t* d, uint32_t n);
// a (dn digits) = b (dn digits) to the power c (cn digits) mod d (dn digits). An exponent
// of zero gives 1; a zero modulus gives 0.
void wnrBigModPower(uint32_t* a, const uint32_t* b, const uint32_t* c, uint32_t cn, const uint32_t* d, uint32_t dn);
