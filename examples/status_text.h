// A token library status as a person reads it: its name and what it means, with the tries
// left for a wrong PIN. From the public header's codes, the Windows errors that device
// calls pass on, and the card's status words.
#pragma once

#include "wnr_token.h"

#include <string>

// tries: the PIN tries left that a PIN call wrote back, or a negative value for none.
std::string StatusText(WNR_STATUS status, int tries = -1);
