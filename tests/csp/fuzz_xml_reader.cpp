// Fuzz target over the XML reader of the display model's transaction texts. The input's
// bytes are UTF-16 code units, low byte first (an odd last byte is a unit of its own).
// Whatever comes in, the reader answers the same on both of its calls, and the lines it
// finds are made of the text's own characters: together never longer than the text.
#include "fuzz_xml_reader.h"

#include "csp_xml_reader.h"

#include <cstdlib>

int FuzzXmlReader(const std::uint8_t* data, std::size_t size)
{
    std::u16string text;
    for (std::size_t i = 0; i < size; i += 2)
        text.push_back(static_cast<char16_t>(data[i] | (i + 1 < size ? data[i + 1] << 8 : 0)));
    std::vector<std::u16string> lines;
    const cspxml::Transaction result = cspxml::TransactionLines(text, lines);
    if (cspxml::IsWellFormed(text) != (result != cspxml::Transaction::NotXml))
        std::abort();
    std::size_t total = 0;
    for (const std::u16string& line : lines)
        total += line.size();
    if ((result != cspxml::Transaction::Lines && !lines.empty()) || total > text.size())
        std::abort();
    return 0;
}

#ifdef ZEUK_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return FuzzXmlReader(data, size);
}
#endif
