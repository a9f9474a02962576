// A caller's file: the public header alone, with nothing but token/include on the include
// path, compiles as C++. Built (never run) in every build.
#include "wnr_token.h"

int wnrTokenPublicHeaderStandsAloneInCpp()
{
    WNR_RSA_PRIVATE_KEY key{};
    WNR_DEVICE_INFO device{};
    return static_cast<int>(sizeof key + sizeof device);
}
