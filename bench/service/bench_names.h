// The object names of one benchmark run's bridge host.
#pragma once

#include "bridge_codec.h"

#include <string>

// Builds one tag's five object names, so that processes given the same tag arrive at the same
// names.
struct CBenchNames {
    explicit CBenchNames(const std::string& tag)
        : request("Global\\ZEUK-BENCH-REQ-" + tag),
          answer("Global\\ZEUK-BENCH-ANS-" + tag),
          block("Global\\ZEUK-BENCH-MAP-" + tag),
          mutex("ZEUK-BENCH-MUTEX-" + tag),
          quit("Global\\ZEUK-BENCH-QUIT-" + tag)
    {
    }
    // The pointers lead into this object's strings, so it must outlive their use.
    BridgeObjectNames Objects() const { return {request.c_str(), answer.c_str(), block.c_str(), mutex.c_str()}; }

    std::string request, answer, block, mutex, quit;
};
