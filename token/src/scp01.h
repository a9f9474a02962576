// GlobalPlatform Secure Channel Protocol 01 on the host's side, as the display family's
// personalisation opens it to the card manager at security level 0 (the channel
// authenticates both ends; later commands go without MAC or encryption):
//   - session keys: derivation data = card challenge 4..7, host challenge 0..3, card
//     challenge 0..3, host challenge 4..7, enciphered with two-key triple DES in ECB mode
//     under the static ENC key (session ENC key) and the static MAC key (session MAC key);
//   - cryptograms: triple-DES CBC with a zero IV under the session ENC key over 16 bytes
//     and the padding 80 00 .. 00, the last block: the card's over host challenge and card
//     challenge, the host's over card challenge and host challenge;
//   - C-MAC of EXTERNAL AUTHENTICATE: triple-DES CBC with a zero IV under the session MAC
//     key over the command (header with CLA 84 and Lc counting the MAC, and the host
//     cryptogram) padded with 80 and zeros, the last block.
#pragma once

#include "wnr_token.h"

#include <cstdint>

struct WnrScp01Keys {
    std::uint8_t enc[16];
    std::uint8_t mac[16];
};

// Session keys from the static keys and the two challenges (8 bytes each).
WNR_STATUS wnrScp01SessionKeys(const std::uint8_t staticEnc[16], const std::uint8_t staticMac[16],
                               const std::uint8_t hostChallenge[8], const std::uint8_t cardChallenge[8],
                               WnrScp01Keys& session) noexcept;
// The cryptogram over first then second (8 bytes each) under the session ENC key.
WNR_STATUS wnrScp01Cryptogram(const std::uint8_t sessionEnc[16], const std::uint8_t first[8],
                              const std::uint8_t second[8], std::uint8_t cryptogram[8]) noexcept;
// The full triple-DES CBC MAC (zero IV) of data (at most 248 bytes) after 80 00 padding.
WNR_STATUS wnrScp01Mac(const std::uint8_t key[16], const std::uint8_t* data, std::uint32_t length,
                       std::uint8_t mac[8]) noexcept;
