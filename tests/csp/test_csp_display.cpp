// The display model's text: IsShowStr and BuildDisplayString over tables of cases, and
// the XML reader's lines compared, on well-formed documents, with what Wine's msxml3
// makes of the same text (only the test loads msxml3; the provider never does).
#include "csp_display.h"
#include "csp_sign_dialogs.h"
#include "csp_xml_reader.h"
#include "fuzz_xml_reader.h"

#include <gtest/gtest.h>

#include <msxml2.h>
#include <objbase.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// The class of msxml3's DOM document (mingw's import library lacks it).
const CLSID kDomDocument30 = {0xF5078F32, 0xC551, 0x11D3, {0x89, 0xB9, 0x00, 0x00, 0xF8, 0x1F, 0xE2, 0x21}};

// Takes the bytes of the string as they stand, with no terminator, so an embedded control byte
// such as \x01 reaches the function under test.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct ShowRow {
    const char* name;
    Bytes data;
    BOOL expected;
};

TEST(CspIsShowStr, Table)
{
    // The rows fix these rules: tab, line feed and return pass, other control bytes and 0x7F fail.
    // 0xB0 takes the byte after it as its second half, so it fails at the end of the data. 0xFF
    // passes there, and 0xA0 fails even with a byte after it. Markup gets no special treatment:
    // unclosed tags pass as printable text.
    const ShowRow rows[] = {
        {"abc", Text("abc"), TRUE},
        {"line feed", {0x41, 0x0A, 0x42}, TRUE},
        {"control byte", {0x41, 0x01}, FALSE},
        {"lead byte last", {0x41, 0x42, 0xB0}, FALSE},
        {"two-byte character", {0xB0, 0x41}, TRUE},
        {"0xFF alone", {0x41, 0xFF}, TRUE},
        {"0x7F", {0x41, 0x7F}, FALSE},
        {"0xA0", {0xA0, 0x41}, FALSE},
        {"tab and return", Text("a\tb\r\n"), TRUE},
        {"well-formed XML with a control byte in a comment is not", Text("<a><!--\x01--></a>"), FALSE},
        {"XML", Text("<T><D><l>x</l></D></T>"), TRUE},
        {"broken XML of printable text", Text("<T><D>"), TRUE},
        {"empty", {}, FALSE},
    };
    for (const ShowRow& row : rows) {
        Bytes copy(row.data);  // exact size: nothing past it may be read
        // The empty row goes in as a null pointer with length 0, which must give FALSE.
        EXPECT_EQ(row.expected, IsShowStr(copy.empty() ? nullptr : copy.data(), static_cast<DWORD>(copy.size())))
            << row.name;
    }
}

// Builds the frame that BuildDisplayString takes: 0x6F, the payload's length in two bytes with the
// high byte first, then the payload. The ten digits used further down become 6F 00 0A and ten
// bytes. A payload must stay below 65536 bytes, or the length wraps.
Bytes Frame(const std::string& payload)
{
    Bytes frame = {0x6F, static_cast<BYTE>(payload.size() >> 8), static_cast<BYTE>(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// The result is 0 for a refused frame, 1 for text passed on as it is and 2 for text read as XML.
// The text field counts only when the result is not 0.
struct BuildRow {
    const char* name;
    Bytes frame;
    int result;
    std::string text;
};

TEST(CspBuildDisplayString, Table)
{
    const std::string utf8 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><T><D><l>Caf\xC3\xA9</l></D></T>";
    const wchar_t cafe[] = L"Caf\u00E9\n";
    char ansi[16] = {};
    // The reader's output is in the process's ANSI code page, so the expected bytes are made by
    // the same conversion instead of being written out. The length -1 converts the terminator too,
    // which lets the array serve as a C string in the row.
    WideCharToMultiByte(CP_ACP, 0, cafe, -1, ansi, sizeof ansi, nullptr, nullptr);
    // With result 2, each child node of D gives one line ended by a line feed: in the entities row
    // the element, the CDATA section, the comment and the instruction's data make four lines. XML
    // without a D also gives 2, but its text comes back whole with no line feed added. What the
    // reader refuses, such as a DOCTYPE or a second root, falls back to 1 when it is printable.
    const BuildRow rows[] = {
        {"no 'o'", {0x70, 0x00, 0x01, 'a'}, 0, ""},
        {"length off", {0x6F, 0x00, 0x02, 'a'}, 0, ""},
        {"too short", {0x6F, 0x00}, 0, ""},
        {"plain text", Frame("Pay 10\nto X"), 1, "Pay 10\nto X"},
        {"two lines", Frame("<T><D><a>x</a><b>y</b></D></T>"), 2, "x\ny\n"},
        {"no D", Frame("<T><x>q</x></T>"), 2, "<T><x>q</x></T>"},
        {"entities, CDATA, comment, PI",
         Frame("<T><D><l>&lt;&amp;&gt;&quot;&apos;&#65;&#x42;</l><![CDATA[<raw>]]><!--note--><?pi data?></D></T>"), 2,
         "<&>\"'AB\n<raw>\nnote\ndata\n"},
        {"prefixes", Frame("<p:T xmlns:p=\"urn:x\"><p:D><p:l>one</p:l></p:D></p:T>"), 2, "one\n"},
        {"descendant text", Frame("<T><D><l>a<i>b</i>c</l></D></T>"), 2, "abc\n"},
        {"UTF-8 declaration", Frame(utf8), 2, ansi},
        {"DOCTYPE is not XML", Frame("<!DOCTYPE T><T><D><l>x</l></D></T>"), 1, "<!DOCTYPE T><T><D><l>x</l></D></T>"},
        {"two roots", Frame("<T><D/></T><T/>"), 1, "<T><D/></T><T/>"},
        {"unknown entity", Frame("<T><D><l>&nbsp;</l></D></T>"), 1, "<T><D><l>&nbsp;</l></D></T>"},
    };
    for (const BuildRow& row : rows) {
        Bytes frame(row.frame);
        char text[kDisplayTextMax];
        // The length goes in as the buffer's capacity and comes back as the text's length with its
        // terminator: "Pay 10\nto X" has 11 characters and gives 12. It has to be set again for
        // each row, because the call overwrites it.
        DWORD length = sizeof text;
        EXPECT_EQ(row.result, BuildDisplayString(frame.data(), static_cast<DWORD>(frame.size()), text, &length))
            << row.name;
        if (row.result != 0) {
            EXPECT_EQ(row.text, std::string(text)) << row.name;
            EXPECT_EQ(row.text.size() + 1, length) << row.name;
        }
    }
    // A short output buffer is filled and ended, never passed.
    Bytes frame = Frame("0123456789");
    // The array is one byte longer than the length passed, so the last 'x' acts as a guard. A
    // capacity of 4 leaves room for "012" and the terminator, and small[4] must keep its value.
    char small[5] = {'x', 'x', 'x', 'x', 'x'};
    DWORD length = 4;
    EXPECT_EQ(1, BuildDisplayString(frame.data(), static_cast<DWORD>(frame.size()), small, &length));
    EXPECT_STREQ("012", small);
    EXPECT_EQ('x', small[4]);
}

TEST(CspListRows, CutAtLineFeedsAndWidth)
{
    HDC dc = GetDC(nullptr);
    SIZE one = {};
    GetTextExtentPoint32W(dc, L"W", 1, &one);
    ASSERT_GT(one.cx, 0);
    // The line is made from the measured width, so the test holds for whatever font the screen
    // context has. If W is 11 pixels wide, 400 / 11 is 36 and the line has 41 characters: 37 of
    // them (407 pixels) make the first row and 4 are left for the next.
    const std::string wide(400 / one.cx + 5, 'W');
    const std::vector<std::wstring> rows = CspListRows(("a\n\nb\n" + wide + "\nlast").c_str(), dc, 400);
    ReleaseDC(nullptr, dc);
    // This stops the test before the indexing below could run past the end of a short result.
    ASSERT_LE(5u, rows.size());
    EXPECT_EQ(L"a", rows[0]);
    EXPECT_EQ(L"", rows[1]);
    EXPECT_EQ(L"b", rows[2]);
    // The character that makes a row too wide ends it.
    EXPECT_EQ(static_cast<std::size_t>(400 / one.cx + 1), rows[3].size());
    EXPECT_EQ(L"last", rows.back());
    std::size_t total = 0;
    // The rows from the fourth to the last but one are the pieces of the wide line. Their sizes
    // must add up to its length, which shows that no character is lost or doubled at a cut.
    for (std::size_t i = 3; i + 1 < rows.size(); ++i)
        total += rows[i].size();
    EXPECT_EQ(wide.size(), total);
}

// msxml3's reading of a transaction text: the lines of T/D, or false when it has none.
bool OracleLines(const std::wstring& text, std::vector<std::wstring>& lines, bool& loaded)
{
    lines.clear();
    // Two answers go back to the caller: loaded says whether msxml3 accepted the text at all, and
    // the return value whether it found a D inside a T. Both are false when the document object
    // can't be created, which needs COM to be started on this thread.
    loaded = false;
    IXMLDOMDocument* document = nullptr;
    if (FAILED(CoCreateInstance(kDomDocument30, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                                reinterpret_cast<void**>(&document))))
        return false;
    document->put_async(VARIANT_TRUE);
    // Without this msxml3 drops text nodes that hold only white space, and the line breaks between
    // the elements of D would be missing from the expected lines.
    document->put_preserveWhiteSpace(VARIANT_TRUE);
    BSTR source = SysAllocString(text.c_str());
    VARIANT_BOOL ok = VARIANT_FALSE;
    document->loadXML(source, &ok);
    SysFreeString(source);
    loaded = ok == VARIANT_TRUE;
    bool found = false;
    // Finds the first child by its name without the prefix, so p:T matches T. Nodes without a
    // name, such as text, give a null string and are passed over. The node returned carries a
    // reference that the caller must release; the ones passed over are released here.
    auto child = [](IXMLDOMNode* parent, const wchar_t* name) -> IXMLDOMNode* {
        IXMLDOMNode* node = nullptr;
        parent->get_firstChild(&node);
        while (node != nullptr) {
            BSTR base = nullptr;
            node->get_baseName(&base);
            const bool match = base != nullptr && std::wstring(base) == name;
            SysFreeString(base);
            if (match)
                return node;
            IXMLDOMNode* next = nullptr;
            node->get_nextSibling(&next);
            node->Release();
            node = next;
        }
        return nullptr;
    };
    if (loaded) {
        IXMLDOMNode* t = child(document, L"T");
        IXMLDOMNode* d = t != nullptr ? child(t, L"D") : nullptr;
        if (d != nullptr) {
            found = true;
            IXMLDOMNode* node = nullptr;
            d->get_firstChild(&node);
            while (node != nullptr) {
                BSTR text = nullptr;
                // The text of an element is that of all its descendants joined, so
                // <l>a<i>b</i>c</l> is the single line "abc".
                node->get_text(&text);
                lines.emplace_back(text != nullptr ? text : L"");
                SysFreeString(text);
                IXMLDOMNode* next = nullptr;
                node->get_nextSibling(&next);
                node->Release();
                node = next;
            }
            d->Release();
        }
        if (t != nullptr)
            t->Release();
    }
    document->Release();
    return found;
}

TEST(CspXmlReader, LinesAsMsxml3ReadsThem)
{
    const char* documents[] = {
        "<T><D><a>x</a><b>y</b></D></T>",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><T><D><l>Pay</l><l>100 &amp; more</l></D></T>",
        "<T><D><l><![CDATA[a<b]]></l></D></T>",
        "<p:T xmlns:p=\"urn:x\"><p:D><p:l>one</p:l></p:D></p:T>",
        "<T><D><!--note--><?pi data?><l>z</l></D></T>",
        "<T><D>\n  <l>a</l>\n  <l>b</l>\n</D></T>",
        "<T><D><l>a<i>b</i>c</l><l> spaced  out </l></D></T>",
        "<T a=\"1\"><D b='2'><l c=\"&lt;\">q</l></D></T>",
        "<T><D><l>&#65;&#x42;</l></D></T>",
        "<T><D>plain</D></T>",
        "<!--c--><T><D><l>x</l></D></T>\n",
        "<T><x/></T>",
        "<U><D><l>x</l></U>",
        "<T><D></D></T>",
        "<T><D><e/><l>\tt</l></D></T>",
    };
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) || true);
    for (const char* document : documents) {
        const std::string narrow = document;
        // The documents are plain ASCII, so widening them character by character gives correct
        // UTF-16.
        const std::wstring wide(narrow.begin(), narrow.end());
        std::vector<std::wstring> expected;
        bool loaded = false;
        const bool found = OracleLines(wide, expected, loaded);
        std::vector<std::u16string> lines;
        const cspxml::Transaction result = cspxml::TransactionLines(std::u16string(wide.begin(), wide.end()), lines);
        // The two comparisons together cover three outcomes: text that is not XML, XML with no
        // T/D, and XML with lines. An empty D belongs to the last one, with found true and no
        // lines.
        EXPECT_EQ(loaded, result != cspxml::Transaction::NotXml) << document;
        EXPECT_EQ(found, result == cspxml::Transaction::Lines) << document;
        std::vector<std::wstring> ours;
        for (const std::u16string& line : lines)
            ours.emplace_back(line.begin(), line.end());
        EXPECT_EQ(expected, ours) << document;
    }
    CoUninitialize();
}

TEST(CspXmlReader, RefusesWhatIsNotXml)
{
    // Each text breaks one rule or a few: a missing or wrong end tag, text outside the root, an
    // unknown entity, a reference to a character XML forbids, an unquoted or repeated attribute,
    // or a declaration that is not at the very start.
    const char* texts[] = {
        "", "plain", "<T>", "<T></U>", "<T><D></T></D>", "<T/><U/>", "text<T/>", "<T/>text",
        "<!DOCTYPE T><T/>", "<T>&foo;</T>", "<T>&#0;</T>", "<T>&#xD800;</T>", "<T a=1/>", "<T a='1' a='2'/>",
        "<T><?xml version=\"1.0\"?></T>", "<T><!-- a -- b --></T>", "<T>]]></T>", "<T><![CDATA[x</T>",
        "<T a='<'/>", "<1T/>", "<T>\x01</T>", " <?xml version=\"1.0\"?><T/>",
    };
    for (const char* text : texts) {
        const std::string narrow = text;
        EXPECT_FALSE(cspxml::IsWellFormed(std::u16string(narrow.begin(), narrow.end()))) << text;
    }
    EXPECT_TRUE(cspxml::IsWellFormed(u"<?xml version=\"1.0\"?>\n<T/>"));
    // Deep nesting is read without recursion.
    std::u16string deep;
    for (int i = 0; i < 100000; ++i)
        deep += u"<a>";
    for (int i = 0; i < 100000; ++i)
        deep += u"</a>";
    EXPECT_TRUE(cspxml::IsWellFormed(deep));
}

// The fuzz target over documents, their prefixes and random changes to them, so every
// build explores what the fuzzer does.
TEST(CspXmlReader, FuzzTargetOverGeneratedInputs)
{
    const std::string seeds[] = {
        "<?xml version=\"1.0\"?><T><D><l a='1'>x&amp;y</l><![CDATA[z]]><!--c--><?p d?></D></T>",
        "<p:T xmlns:p=\"u\"><p:D>t<e/>&#x41;&#66;</p:D></p:T>",
    };
    const char alphabet[] = "<>/?!-[]&;#x='\" TDl\n";
    // The fixed seed gives the same inputs on every run, so a failure can be repeated.
    std::mt19937 random(1717);
    for (const std::string& seed : seeds) {
        // The bound is inclusive: the prefixes run from no input at all to the whole seed.
        for (std::size_t cut = 0; cut <= seed.size(); ++cut) {
            Bytes input;
            for (std::size_t i = 0; i < cut; ++i) {
                input.push_back(static_cast<BYTE>(seed[i]));
                // The target is fed UTF-16 with the low byte first, so an ASCII character is
                // followed by a zero byte.
                input.push_back(0);
            }
            EXPECT_EQ(0, FuzzXmlReader(input.data(), input.size()));
        }
        for (int round = 0; round < 2000; ++round) {
            std::string text = seed;
            for (int change = 0; change < 3; ++change)
                text[random() % text.size()] = alphabet[random() % (sizeof alphabet - 1)];
            Bytes input;
            for (char c : text) {
                input.push_back(static_cast<BYTE>(c));
                // In every seventh round the high bytes are random, which brings in characters far
                // outside ASCII, lone surrogates among them.
                input.push_back(round % 7 == 0 ? static_cast<BYTE>(random()) : 0);
            }
            // Odd rounds lose their last byte, so the target also sees a length that is not a
            // whole number of UTF-16 units.
            input.resize(input.size() - (round & 1));
            EXPECT_EQ(0, FuzzXmlReader(input.data(), input.size()));
        }
    }
}

}  // namespace
