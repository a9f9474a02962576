// The XML reader's fuzz target as a plain function: the libFuzzer build wraps it, the
// provider's tests replay it over generated inputs.
#pragma once

#include <cstddef>
#include <cstdint>

int FuzzXmlReader(const std::uint8_t* data, std::size_t size);
