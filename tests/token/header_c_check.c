/* The public header compiles as C, with its layout checks, in every build. */
#include "wnr_token.h"

_Static_assert(sizeof(WNR_DEVICE_INFO) == (sizeof(void*) == 4 ? 571 : 575), "device record in C");
_Static_assert(sizeof(WNR_RSA_PRIVATE_KEY) == 1412, "private key record in C");

/* Referenced so the check is linked into the test program. */
int wnrTokenHeaderCompilesAsC(void)
{
    WNR_DEVICE_INFO device = {0};
    return (int)sizeof device;
}
