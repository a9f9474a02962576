// A small XML reader for the transaction texts of the display model. Applications supply
// the whole text, so it takes no DTD and no external entity: elements, attributes, text,
// CDATA, comments, processing instructions, the five predefined entities and character
// references. A DOCTYPE, another entity, or other than exactly one root element makes the
// text "not XML". Plain C++ (UTF-16 in char16_t), so the native build can fuzz it.
#pragma once

#include <string>
#include <vector>

namespace cspxml {

enum class Transaction {
    NotXml,    // the text is not a well-formed document
    NoLines,   // well-formed, but without a "T" holding a "D"
    Lines,     // the lines were found
};

// Whether the text is a well-formed document.
bool IsWellFormed(const std::u16string& text);

// The lines of a transaction: the document's first child named "T" (base name, any
// prefix), its first child named "D", and one line per child node of "D": a text or
// CDATA section as it stands, an element's descendant text, a comment's body, a
// processing instruction's data.
Transaction TransactionLines(const std::u16string& text, std::vector<std::u16string>& lines);

}  // namespace cspxml
