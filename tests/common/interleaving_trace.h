// What a virtual key's trace shows when two programs used the key at once: how many PIN
// checks reached it, and every answer that only a command landing inside another
// program's sequence would draw from a correct caller: a spent PIN try (63Cx), a blocked
// PIN (6983), or what a garbled command gets back (a wrong length, class or instruction).
#pragma once

#include "vkey/protocol/vkey_client.h"

#include <cstdio>
#include <string>
#include <vector>

namespace testtrace {

struct Interleaving {
    std::size_t verifies = 0;
    std::vector<std::string> faults;  // status words, as hex text
};

inline Interleaving ReadInterleaving(const std::vector<vkey::protocol::TraceRecord>& records)
{
    Interleaving seen;
    for (const auto& r : records) {
        if (r.kind == "apdu" && r.clear.size() >= 2 && r.clear[1] == 0x20)
            ++seen.verifies;
        if (r.kind != "answer" || r.clear.size() < 2)
            continue;
        const unsigned sw = static_cast<unsigned>(r.clear[r.clear.size() - 2] << 8 | r.clear.back());
        if ((sw & 0xFFF0) == 0x63C0 || sw == 0x6983 || sw == 0x6700 || sw == 0x6E00 || sw == 0x6D00) {
            char text[8];
            std::snprintf(text, sizeof text, "%04X", sw);
            seen.faults.push_back(text);
        }
    }
    return seen;
}

}  // namespace testtrace
