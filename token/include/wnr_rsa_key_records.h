/* The RSA key records that cross the token library's boundary: WNR_RSA_PUBLIC_KEY, as the
 * library reads a public key back from a key and as the software RSA operations take it,
 * and WNR_RSA_PRIVATE_KEY, the private half of a key pair a caller imports onto a key.
 * Part of the library's public interface (wnr_token.h includes it); the software
 * cryptography reads the same records. Plain C, packed, fixed layout; numbers big-endian
 * in their fields. */
#ifndef WNR_RSA_KEY_RECORDS_H
#define WNR_RSA_KEY_RECORDS_H

#include <stdint.h>

#pragma pack(push, 1)

typedef struct WNR_RSA_PUBLIC_KEY {
    uint32_t bits;          /* modulus length in bits, host byte order: 1024 or 2048 */
    uint8_t modulus[256];   /* right-aligned for the software operations */
    uint8_t exponent[256];
} WNR_RSA_PUBLIC_KEY;

typedef struct WNR_RSA_PRIVATE_KEY {
    uint32_t bits;
    uint8_t modulus[256];
    uint8_t publicExponent[256];
    uint8_t privateExponent[256];
    uint8_t prime1[128];
    uint8_t prime2[128];
    uint8_t exponent1[128];
    uint8_t exponent2[128];
    uint8_t coefficient[128];
} WNR_RSA_PRIVATE_KEY;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(WNR_RSA_PUBLIC_KEY) == 516, "public key record is 516 bytes");
static_assert(sizeof(WNR_RSA_PRIVATE_KEY) == 1412, "private key record is 1412 bytes");
#else
_Static_assert(sizeof(WNR_RSA_PUBLIC_KEY) == 516, "public key record is 516 bytes");
_Static_assert(sizeof(WNR_RSA_PRIVATE_KEY) == 1412, "private key record is 1412 bytes");
#endif

#endif /* WNR_RSA_KEY_RECORDS_H */
