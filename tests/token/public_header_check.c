/* A caller's file: the public header alone, with nothing but token/include on the include
 * path, compiles as C, with its layout checks. Built (never run) in every build. */
#include "wnr_token.h"

_Static_assert(sizeof(WNR_DEVICE_INFO) == (sizeof(void*) == 4 ? 571 : 575), "device record in C");
_Static_assert(sizeof(WNR_RSA_PRIVATE_KEY) == 1412, "private key record in C");

int wnrTokenPublicHeaderStandsAloneInC(void)
{
    WNR_RSA_PUBLIC_KEY key = {0};
    WNR_DEVICE_INFO device = {0};
    return (int)(sizeof key + sizeof device);
}
