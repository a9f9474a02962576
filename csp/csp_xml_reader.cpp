// The XML reader (see csp_xml_reader.h). The document is parsed into a flat list of nodes
// in document order, each knowing its parent and where its descendants end, so neither
// parsing nor walking recurses: a deeply nested text cannot exhaust the host's stack.
#include "csp_xml_reader.h"

#include <cstddef>
#include <cstdint>

namespace cspxml {
namespace {

// Checks whether a UTF-16 text is a well-formed document and pulls a transaction's lines out of
// it. A parser object normalises line ends, then makes one forward pass, appending a node per item
// and keeping a stack of the elements still open. Its helpers share one read position and answer
// false at the first violation, which ends the parse. The lookups run after a successful parse and
// work on the node list alone, stepping from sibling to sibling through each node's end index.
enum class Kind { Element, Text, CData, Comment, Pi };

struct Node {
    Kind kind;
    std::size_t parent;       // kNoParent for the document's own children
    std::u16string baseName;  // elements and processing instructions
    std::u16string value;     // text, CDATA, comment body, PI data
    // Set to the node's own index plus one when it is added, which is already right for a node
    // without children; EndTag raises it for an element that had an end tag.
    std::size_t end;          // one past the last descendant
};

// Doubles as FindChild's "not found" answer.
constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

// Code units from 0xC0 up pass except the multiplication and division signs, and surrogate halves
// are among them, so a name may hold characters beyond 16 bits.
bool IsNameStart(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_' || c == u':' ||
           (c >= 0xC0 && c != 0xD7 && c != 0xF7 && c < 0xFFFE);
}

bool IsNameChar(char16_t c)
{
    return IsNameStart(c) || (c >= u'0' && c <= u'9') || c == u'-' || c == u'.' || c == 0xB7;
}

// Characters a document may hold (surrogates pass as pairs of code units).
bool IsXmlChar(char16_t c) { return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c != 0xFFFE && c != 0xFFFF); }

std::u16string BaseName(const std::u16string& name)
{
    // The last colon counts: "a:T" gives "T", and a name without a colon comes back whole.
    const std::size_t colon = name.rfind(u':');
    return colon == std::u16string::npos ? name : name.substr(colon + 1);
}

class CParser {
public:
    explicit CParser(const std::u16string& text) : m_text(Normalise(text)) {}

    // Meant for one call per object: the position and the node list are not reset, so a second
    // call after a success would find no root and answer false.
    bool Parse()
    {
        std::size_t roots = 0;
        while (m_pos < m_text.size()) {
            // While an element is open, Content decides everything; the rules below hold just for
            // the document's top level.
            if (!m_open.empty()) {
                if (!Content())
                    return false;
                continue;
            }
            if (IsSpace(Peek())) {
                ++m_pos;
                continue;
            }
            if (!Starts(u"<"))
                return false;  // text outside the root
            // The longer openings must be tested first, since "<!" also matches the start of a
            // comment.
            if (Starts(u"<!--")) {
                if (!Comment())
                    return false;
            } else if (Starts(u"<?")) {
                // The position is zero only when nothing precedes the instruction, so even one
                // space before an XML declaration makes the text ill-formed.
                if (!Pi(m_pos == 0))
                    return false;
            } else if (Starts(u"<!")) {
                return false;  // a DOCTYPE, or CDATA outside the root
            } else {
                if (++roots > 1 || !StartTag())
                    return false;
            }
        }
        // An empty text fails for want of a root, and a text that stops inside an element fails
        // because the stack is not empty.
        return roots == 1 && m_open.empty();
    }

    // To be read after Parse has answered true; before that, an open element's end is still
    // provisional. The reference is valid as long as the parser lives.
    const std::vector<Node>& Nodes() const { return m_nodes; }

private:
    // Line ends as a processor hands them on: CR LF and lone CR become LF.
    static std::u16string Normalise(const std::u16string& text)
    {
        std::u16string out;
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            // "a\r\nb\rc" becomes "a\nb\nc". This runs before references are resolved, so a
            // carriage return written as "&#13;" survives.
            if (text[i] == u'\r') {
                out.push_back(u'\n');
                if (i + 1 < text.size() && text[i + 1] == u'\n')
                    ++i;
            } else {
                out.push_back(text[i]);
            }
        }
        return out;
    }

    // The zero given at the end of the text is no space, quote or name start, so callers that test
    // for one of these fail there without a bounds check of their own.
    char16_t Peek() const { return m_pos < m_text.size() ? m_text[m_pos] : u'\0'; }

    bool Starts(const char16_t* s) const
    {
        std::size_t i = 0;
        for (; s[i] != 0; ++i)
            if (m_pos + i >= m_text.size() || m_text[m_pos + i] != s[i])
                return false;
        return true;
    }

    std::size_t Parent() const { return m_open.empty() ? kNoParent : m_open.back(); }

    void Add(Kind kind, std::u16string baseName, std::u16string value)
    {
        // The size is read before the node is appended, so size + 1 is one past the new node's own
        // index.
        m_nodes.push_back({kind, Parent(), std::move(baseName), std::move(value), m_nodes.size() + 1});
    }

    bool Name(std::u16string& name)
    {
        if (!IsNameStart(Peek()))
            return false;
        const std::size_t start = m_pos;
        while (m_pos < m_text.size() && IsNameChar(m_text[m_pos]))
            ++m_pos;
        name = m_text.substr(start, m_pos - start);
        return true;
    }

    void SkipSpace()
    {
        while (m_pos < m_text.size() && IsSpace(m_text[m_pos]))
            ++m_pos;
    }

    // The text up to a terminator, which is consumed; false when it never comes or a
    // character outside XML's set appears.
    bool Until(const char16_t* terminator, std::u16string& out)
    {
        const std::size_t found = m_text.find(terminator, m_pos);
        if (found == std::u16string::npos)
            return false;
        out = m_text.substr(m_pos, found - m_pos);
        for (char16_t c : out)
            if (!IsXmlChar(c))
                return false;
        m_pos = found + std::char_traits<char16_t>::length(terminator);
        return true;
    }

    bool Comment()
    {
        m_pos += 4;
        std::u16string body;
        // The search stops at the first "-->", so "<!--a--->" leaves the body "a-"; the test of
        // the last character is what rejects it.
        if (!Until(u"-->", body) || body.find(u"--") != std::u16string::npos ||
            (!body.empty() && body.back() == u'-'))
            return false;
        Add(Kind::Comment, u"", body);
        return true;
    }

    // The declaration is a processing instruction that only the very start may hold.
    bool Pi(bool atStart)
    {
        m_pos += 2;
        std::u16string target;
        if (!Name(target))
            return false;
        // Setting bit 0x20 folds ASCII capitals, so "XML" or "Xml" is caught as well and then
        // refused below, at the start of the text too.
        const bool declaration = target.size() == 3 && (target[0] | 0x20) == u'x' && (target[1] | 0x20) == u'm' &&
                                 (target[2] | 0x20) == u'l';
        if (declaration && (!atStart || target != u"xml"))
            return false;
        std::u16string data;
        if (Starts(u"?>")) {
            m_pos += 2;
        } else {
            // Something must separate target and data: "<?a+b?>" fails here. The spaces skipped
            // next are not part of the data.
            if (!IsSpace(Peek()))
                return false;
            SkipSpace();
            if (!Until(u"?>", data))
                return false;
        }
        if (declaration && data.compare(0, 7, u"version") != 0)
            return false;
        Add(Kind::Pi, target, data);
        return true;
    }

    // An entity or character reference after '&'; appends its character(s).
    bool Reference(std::u16string& out)
    {
        ++m_pos;
        const std::size_t semicolon = m_text.find(u';', m_pos);
        // Twelve characters hold the longest code point, "#x10FFFF", with room for a few leading
        // zeros; a stray '&' far from a semicolon is refused.
        if (semicolon == std::u16string::npos || semicolon - m_pos > 12)
            return false;
        const std::u16string name = m_text.substr(m_pos, semicolon - m_pos);
        // The position moves past the semicolon and the result is not scanned again, so "&amp;lt;"
        // yields the literal text "&lt;".
        m_pos = semicolon + 1;
        if (name == u"lt")
            out.push_back(u'<');
        else if (name == u"gt")
            out.push_back(u'>');
        else if (name == u"amp")
            out.push_back(u'&');
        else if (name == u"apos")
            out.push_back(u'\'');
        else if (name == u"quot")
            out.push_back(u'"');
        else if (name.size() >= 2 && name[0] == u'#')
            return CharReference(name, out);
        else
            return false;
        return true;
    }

    static bool CharReference(const std::u16string& name, std::u16string& out)
    {
        const bool hex = name[1] == u'x';
        const std::size_t first = hex ? 2 : 1;
        // Rejects "#x" without digits; the caller has already made sure that something follows the
        // '#'.
        if (first >= name.size())
            return false;
        std::uint32_t code = 0;
        for (std::size_t i = first; i < name.size(); ++i) {
            const char16_t c = name[i];
            std::uint32_t digit = 0;
            if (c >= u'0' && c <= u'9')
                digit = c - u'0';
            else if (hex && c >= u'a' && c <= u'f')
                digit = c - u'a' + 10;
            else if (hex && c >= u'A' && c <= u'F')
                digit = c - u'A' + 10;
            else
                return false;
            code = code * (hex ? 16 : 10) + digit;
            // Checked after every digit, so the code is at most 0x10FFFF before the next
            // multiplication and cannot overflow 32 bits, however many digits come.
            if (code > 0x10FFFF)
                return false;
        }
        // Split into a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give
        // 0xD83D and whose lower ten bits 0x200 give 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
            return true;
        }
        // A reference cannot smuggle in what plain text may not hold: "&#0;" and half a surrogate
        // pair such as "&#xD800;" both fail.
        if ((code >= 0xD800 && code <= 0xDFFF) || !IsXmlChar(static_cast<char16_t>(code)))
            return false;
        out.push_back(static_cast<char16_t>(code));
        return true;
    }

    bool AttributeValue(std::u16string& value)
    {
        const char16_t quote = Peek();
        if (quote != u'"' && quote != u'\'')
            return false;
        ++m_pos;
        while (m_pos < m_text.size() && m_text[m_pos] != quote) {
            const char16_t c = m_text[m_pos];
            if (c == u'<' || !IsXmlChar(c))
                return false;
            if (c == u'&') {
                if (!Reference(value))
                    return false;
                // Reference has already moved the position past the semicolon; advancing again
                // would lose a character.
                continue;
            }
            value.push_back(c);
            ++m_pos;
        }
        if (m_pos >= m_text.size())
            return false;
        ++m_pos;
        return true;
    }

    bool StartTag()
    {
        ++m_pos;
        std::u16string name;
        if (!Name(name))
            return false;
        std::vector<std::u16string> attributes;
        for (;;) {
            // Noted before the spaces are skipped, because each attribute needs white space in
            // front: <a b="1"c="2"> is refused, while <a > is accepted.
            const bool spaced = IsSpace(Peek());
            SkipSpace();
            if (Starts(u"/>") || Starts(u">"))
                break;
            std::u16string attribute, value;
            if (!spaced || !Name(attribute))
                return false;
            // Whole names are compared, prefix included, so "p:x" and "q:x" may stand together.
            // Names and values serve the check alone and are not kept in the node.
            for (const std::u16string& seen : attributes)
                if (seen == attribute)
                    return false;
            attributes.push_back(attribute);
            SkipSpace();
            if (Peek() != u'=')
                return false;
            ++m_pos;
            SkipSpace();
            if (!AttributeValue(value))
                return false;
        }
        // Added before it is pushed on the stack, so that Parent() still gives the enclosing
        // element.
        Add(Kind::Element, BaseName(name), u"");
        if (Starts(u"/>")) {
            m_pos += 2;
            return true;
        }
        ++m_pos;
        m_open.push_back(m_nodes.size() - 1);
        // The full name is kept here because the node holds only the base name, and the end tag
        // has to repeat the prefix too.
        m_openNames.push_back(name);
        return true;
    }

    bool EndTag()
    {
        m_pos += 2;
        std::u16string name;
        // Content calls this with an element open, so the stack of names has a last entry.
        if (!Name(name) || name != m_openNames.back())
            return false;
        SkipSpace();
        if (Peek() != u'>')
            return false;
        ++m_pos;
        // All nodes added since the start tag are descendants: in <D>a<b/></D> with D at index 0,
        // the text is 1, b is 2 and D's end becomes 3.
        m_nodes[m_open.back()].end = m_nodes.size();
        m_open.pop_back();
        m_openNames.pop_back();
        return true;
    }

    bool Text()
    {
        std::u16string text;
        while (m_pos < m_text.size() && m_text[m_pos] != u'<') {
            const char16_t c = m_text[m_pos];
            // A bare "]]>" is not allowed in text, but "]]&gt;" passes, since the reference is
            // consumed as a unit.
            if (!IsXmlChar(c) || Starts(u"]]>"))
                return false;
            if (c == u'&') {
                if (!Reference(text))
                    return false;
                continue;
            }
            text.push_back(c);
            ++m_pos;
        }
        Add(Kind::Text, u"", text);
        return true;
    }

    // One item inside the open element.
    bool Content()
    {
        if (Peek() != u'<')
            return Text();
        if (Starts(u"</"))
            return EndTag();
        if (Starts(u"<!--"))
            return Comment();
        if (Starts(u"<![CDATA[")) {
            m_pos += 9;
            std::u16string body;
            if (!Until(u"]]>", body))
                return false;
            Add(Kind::CData, u"", body);
            return true;
        }
        if (Starts(u"<?"))
            return Pi(false);
        if (Starts(u"<!"))
            return false;
        return StartTag();
    }

    std::u16string m_text;
    std::size_t m_pos = 0;
    std::vector<Node> m_nodes;
    // Indices into m_nodes rather than pointers, which would dangle when the vector grows.
    // m_openNames is pushed and popped in step with it.
    std::vector<std::size_t> m_open;
    std::vector<std::u16string> m_openNames;
};

// The first child of a parent (kNoParent: the document) with a base name.
std::size_t FindChild(const std::vector<Node>& nodes, std::size_t parent, const std::u16string& baseName)
{
    // The first child, if there is one, directly follows its parent; for a childless parent this
    // already equals end and the loop does not run.
    std::size_t i = parent == kNoParent ? 0 : parent + 1;
    const std::size_t end = parent == kNoParent ? nodes.size() : nodes[parent].end;
    for (; i < end; i = nodes[i].end)
        if (nodes[i].baseName == baseName)
            return i;
    return kNoParent;
}

// A node's text: its own value, or for an element that of its text and CDATA descendants.
std::u16string NodeText(const std::vector<Node>& nodes, std::size_t index)
{
    const Node& node = nodes[index];
    if (node.kind != Kind::Element)
        return node.value;
    std::u16string text;
    // Covers descendants at every depth, leaving out comments and processing instructions:
    // <M>a<!--x-->b<i>c</i></M> gives "abc".
    for (std::size_t i = index + 1; i < node.end; ++i)
        if (nodes[i].kind == Kind::Text || nodes[i].kind == Kind::CData)
            text += nodes[i].value;
    return text;
}

}  // namespace

bool IsWellFormed(const std::u16string& text)
{
    CParser parser(text);
    return parser.Parse();
}

Transaction TransactionLines(const std::u16string& text, std::vector<std::u16string>& lines)
{
    // Cleared first, so a caller sees no lines from an earlier call when the answer is NotXml or
    // NoLines.
    lines.clear();
    CParser parser(text);
    if (!parser.Parse())
        return Transaction::NotXml;
    const std::vector<Node>& nodes = parser.Nodes();
    const std::size_t t = FindChild(nodes, kNoParent, u"T");
    // Processing instructions carry names as well, so <?T x?> ahead of the root is found first and
    // ends the search with NoLines.
    if (t == kNoParent || nodes[t].kind != Kind::Element)
        return Transaction::NoLines;
    const std::size_t d = FindChild(nodes, t, u"D");
    if (d == kNoParent || nodes[d].kind != Kind::Element)
        return Transaction::NoLines;
    // White space between children is a text node and thus a line: a "D" holding a line feed,
    // <M>a</M> and a line feed gives three lines. An empty "D" gives none, yet the answer is still
    // Lines.
    for (std::size_t i = d + 1; i < nodes[d].end; i = nodes[i].end)
        lines.push_back(NodeText(nodes, i));
    return Transaction::Lines;
}

}  // namespace cspxml
