// The status type shared by the block ciphers and the cipher modes. Each of those
// modules numbers its own values (AES, DES, the modes): a value means something only
// together with the module that returned it, so the constants live in each module's
// header and are never merged into one list.
#pragma once
#include <stdint.h>

typedef uint32_t WNR_CIPHER_STATUS;
