// A fake display key (type 34) behind a fake CD-ROM drive: session frames, the session
// set-up D0 41 / D0 43 with an RSA-1024 key pair of its own, and session-enciphered
// frames once a key is agreed. Any other command is answered with its own data and
// 90 00, so a test can see a command arrive intact. Its answers to the set-up can be
// replaced, to drive the library's checks. A frame it cannot read is refused with 67 00,
// sealed under its key when the frame came enciphered; an enciphered frame while it holds
// no key with 69 85 in clear.
#pragma once

#include "fake_mass.h"

#include <cstdint>
#include <vector>

namespace faketest {

class CFakeDisplayKey {
public:
    CFakeDisplayKey();

    // The drive's responder.
    Bytes Answer(const Bytes& frame, std::uint8_t flag);

    // Set-up behaviour.
    Bytes random = Bytes{0x52, 0x61, 0x6E, 0x64, 0x6F, 0x6D, 0x21, 0x3F};
    bool sendRandom = true;             // else 'K' carries the modulus in clear
    bool replaceItems = false;          // answer D0 41 with items instead
    Bytes items;
    std::uint16_t startStatus = 0x9000; // the status word of D0 41
    std::uint16_t keyStatus = 0x9000;   // the status word of D0 43 when the key fits

    // What it saw and agreed.
    struct Command {
        Bytes apdu;            // CLA INS P1 P2 Lc data Le, from the frame's body
        bool enciphered = false;
    };
    std::vector<Command> commands;
    Bytes wrappedBlock;        // the last D0 43 block after the RSA operation (128 bytes)
    Bytes sessionKey;          // empty until D0 43 is accepted
    bool answerEnciphered = true;  // encipher answers to enciphered commands
    int damageAnswer = 0;          // the answer to the Nth command it runs from now (1: the next) loses a bit

    // The modulus of its key pair (128 bytes).
    static Bytes Modulus();
};

// The session framing of a command, in clear: B, CLA INS P1 P2 00 00 Lc data 00 00 Le.
Bytes SessionCommandFrame(const Bytes& apdu);

}  // namespace faketest
