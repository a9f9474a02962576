// Registrar script interpreter (see registrar.h). The whole script is parsed into a
// tree first, so a faulty script changes nothing in the registry.
#include "control/registrar.h"

#include <cwctype>
#include <memory>

namespace {

// One key of the parsed script with its values and subkeys. The parser fills the tree, and
// Register and Unregister walk it recursively without changing it.
struct CRegKeyNode {
    std::wstring name;
    // Unregister leaves this key in place even when it is empty, but still removes the values and
    // subkeys the script names in it.
    bool noRemove = false;
    // The key's whole tree is deleted, including entries the script does not name: before it is
    // written on registering, and as the only step on unregistering.
    bool forceRemove = false;
    // Tells a default value set to empty text from no default value at all.
    bool hasDefault = false;
    std::wstring defaultValue;
    std::vector<std::pair<std::wstring, std::wstring>> values;
    std::vector<CRegKeyNode> children;
};

// Whitespace-separated tokens; a token opening with a quote runs to its closing quote
// ('' stands for one quote). Replacements are made inside every word.
class CScriptReader {
public:
    CScriptReader(const std::wstring& text, const std::vector<RegistrarReplacement>& replacements)
        : m_text(text), m_replacements(replacements)
    {
    }

    // False at the end of the script or on a malformed token (m_failed says which).
    bool Next(std::wstring& token, bool& quoted)
    {
        token.clear();
        quoted = false;
        while (m_pos < m_text.size() && std::iswspace(m_text[m_pos]))
            ++m_pos;
        if (m_pos >= m_text.size())
            return false;
        // The word is cut out first and replaced afterwards, so spaces, quotes or braces in a
        // replacement's value cannot split the token.
        std::wstring raw;
        if (m_text[m_pos] == L'\'') {
            quoted = true;
            ++m_pos;
            for (;;) {
                if (m_pos >= m_text.size())
                    return Fail();
                if (m_text[m_pos] == L'\'') {
                    // A doubled quote is text: 'it''s' yields it's. A single one ends the token.
                    if (m_pos + 1 < m_text.size() && m_text[m_pos + 1] == L'\'') {
                        raw += L'\'';
                        m_pos += 2;
                        continue;
                    }
                    ++m_pos;
                    break;
                }
                raw += m_text[m_pos++];
            }
        } else {
            // Only whitespace ends a bare word, so a brace or equals sign needs space around it:
            // Key{ is read as one word.
            while (m_pos < m_text.size() && !std::iswspace(m_text[m_pos]))
                raw += m_text[m_pos++];
        }
        return Replace(raw, token) || Fail();
    }

    bool Failed() const { return m_failed; }

private:
    bool Fail()
    {
        m_failed = true;
        return false;
    }

    // Puts values in place of %NAME%, and one percent sign in place of %%: 50%% becomes 50%. A
    // percent sign without a partner or an unknown name fails the whole script. Inserted values
    // are not scanned again, and names must match in case.
    bool Replace(const std::wstring& raw, std::wstring& out) const
    {
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != L'%') {
                out += raw[i];
                continue;
            }
            const std::size_t end = raw.find(L'%', i + 1);
            if (end == std::wstring::npos)
                return false;
            const std::wstring name = raw.substr(i + 1, end - i - 1);
            // Moves to the closing percent sign; the loop's own increment then steps past it.
            i = end;
            if (name.empty()) {
                out += L'%';
                continue;
            }
            const RegistrarReplacement* found = nullptr;
            // The search runs to the end of the list, so the last of several entries with the same
            // name wins.
            for (const RegistrarReplacement& r : m_replacements) {
                if (r.name == name)
                    found = &r;
            }
            if (found == nullptr)
                return false;
            out += found->value;
        }
        return true;
    }

    // Held by reference, as are the replacements: both must outlive the reader.
    const std::wstring& m_text;
    const std::vector<RegistrarReplacement>& m_replacements;
    std::size_t m_pos = 0;
    bool m_failed = false;
};

// Recursive descent with one token of lookahead. The parsing methods start with their first token
// already loaded, and on success leave the first token after what they took. A false result ends
// the parse, as there is no recovery.
class CScriptParser {
public:
    CScriptParser(const std::wstring& text, const std::vector<RegistrarReplacement>& replacements)
        : m_reader(text, replacements)
    {
    }

    // The keys below HKCR, or false on any syntax error.
    bool Parse(std::vector<CRegKeyNode>& roots)
    {
        Advance();
        while (m_have) {
            // The root names are compared with case, unlike the words tested through IsWord.
            if (m_quoted || (m_token != L"HKCR" && m_token != L"HKEY_CLASSES_ROOT"))
                return false;
            Advance();
            if (!IsBrace(L"{"))
                return false;
            Advance();
            // Named values are refused directly under the root, so no owner is passed. Several
            // root blocks add to the same list.
            if (!ParseBody(roots, false))
                return false;
        }
        // The loop also ends on a malformed token, which m_have alone cannot tell from the end of
        // the script. An empty script succeeds with no keys.
        return !m_reader.Failed();
    }

private:
    void Advance() { m_have = m_reader.Next(m_token, m_quoted); }

    // A quoted brace is ordinary text and never counts as structure.
    bool IsBrace(const wchar_t* brace) const { return m_have && !m_quoted && m_token == brace; }

    bool IsWord(const wchar_t* word) const { return m_have && !m_quoted && _wcsicmp(m_token.c_str(), word) == 0; }

    // "= s 'text'" after a key or value name.
    bool ParseStringValue(std::wstring& value)
    {
        if (!IsBrace(L"="))
            return false;
        Advance();
        if (!IsWord(L"s"))
            return false;  // only string values are written by the control's scripts
        Advance();
        // A bare brace here means the value was left out; a quoted one, or an empty quoted text,
        // is accepted.
        if (!m_have || IsBrace(L"{") || IsBrace(L"}"))
            return false;
        value = m_token;
        Advance();
        return true;
    }

    // Keys (and, inside a key, named values) up to the closing brace, which is consumed.
    bool ParseBody(std::vector<CRegKeyNode>& keys, bool valuesAllowed, CRegKeyNode* owner = nullptr)
    {
        for (;;) {
            // The script ended before the closing brace.
            if (!m_have)
                return false;
            if (IsBrace(L"}")) {
                Advance();
                return true;
            }
            if (IsWord(L"val")) {
                if (!valuesAllowed)
                    return false;
                Advance();
                if (!m_have || IsBrace(L"{") || IsBrace(L"}") || IsBrace(L"="))
                    return false;
                std::pair<std::wstring, std::wstring> value{m_token, {}};
                Advance();
                if (!ParseStringValue(value.second))
                    return false;
                // owner is set here, because valuesAllowed is true only in the recursive call that
                // also passes the key.
                owner->values.push_back(value);
                continue;
            }
            CRegKeyNode key;
            if (IsWord(L"NoRemove")) {
                key.noRemove = true;
                Advance();
            } else if (IsWord(L"ForceRemove")) {
                key.forceRemove = true;
                Advance();
            }
            // An empty name is refused because the registry functions that open a key take it to
            // mean the parent itself.
            if (!m_have || IsBrace(L"{") || IsBrace(L"}") || IsBrace(L"=") || m_token.empty())
                return false;
            key.name = m_token;
            Advance();
            if (IsBrace(L"=")) {
                key.hasDefault = true;
                if (!ParseStringValue(key.defaultValue))
                    return false;
            }
            if (IsBrace(L"{")) {
                Advance();
                // The key is still a local here, so the owner pointer stays valid while its body
                // is parsed; it is moved into the list only afterwards.
                if (!ParseBody(key.children, true, &key))
                    return false;
            }
            keys.push_back(std::move(key));
        }
    }

    CScriptReader m_reader;
    std::wstring m_token;
    bool m_quoted = false;
    bool m_have = false;
};

HRESULT FromStatus(LONG status)
{
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status);
}

// The size counts bytes and includes the terminating null: abc takes 8. A null name writes the
// key's default value.
HRESULT SetString(HKEY key, const wchar_t* name, const std::wstring& value)
{
    const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
    return FromStatus(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes));
}

// A key that is already absent counts as deleted, so the first registration with forceRemove
// succeeds too.
HRESULT DeleteTree(HKEY parent, const std::wstring& name)
{
    const LONG status = RegDeleteTreeW(parent, name.c_str());
    if (status == ERROR_FILE_NOT_FOUND)
        return S_OK;
    if (status != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(status);
    // Some registries leave the emptied key itself behind.
    const LONG left = RegDeleteKeyW(parent, name.c_str());
    return left == ERROR_FILE_NOT_FOUND ? S_OK : FromStatus(left);
}

// Writes from the top down: the key, its default value, its named values, then its subkeys. The
// first failure stops the work, and what has been written by then stays.
HRESULT Register(HKEY parent, const CRegKeyNode& node)
{
    if (node.forceRemove) {
        const HRESULT hr = DeleteTree(parent, node.name);
        if (FAILED(hr))
            return hr;
    }
    HKEY key = nullptr;
    // An existing key is opened, not replaced, so entries the script does not name survive unless
    // forceRemove has cleared them.
    HRESULT hr = FromStatus(RegCreateKeyExW(parent, node.name.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                                            &key, nullptr));
    if (FAILED(hr))
        return hr;
    if (node.hasDefault)
        hr = SetString(key, nullptr, node.defaultValue);
    for (std::size_t i = 0; SUCCEEDED(hr) && i < node.values.size(); ++i)
        hr = SetString(key, node.values[i].first.c_str(), node.values[i].second);
    for (std::size_t i = 0; SUCCEEDED(hr) && i < node.children.size(); ++i)
        hr = Register(key, node.children[i]);
    // Reached after a failure as well, because the loops above only stop and do not return.
    RegCloseKey(key);
    return hr;
}

// Works from the bottom up: subkeys first, then the named values, then the key itself if it may
// go. Missing keys and values are no error, so running it twice succeeds.
HRESULT Unregister(HKEY parent, const CRegKeyNode& node)
{
    if (node.forceRemove)
        return DeleteTree(parent, node.name);
    HKEY key = nullptr;
    const LONG opened = RegOpenKeyExW(parent, node.name.c_str(), 0, KEY_READ | KEY_WRITE, &key);
    if (opened == ERROR_FILE_NOT_FOUND)
        return S_OK;
    HRESULT hr = FromStatus(opened);
    if (FAILED(hr))
        return hr;
    for (std::size_t i = 0; SUCCEEDED(hr) && i < node.children.size(); ++i)
        hr = Unregister(key, node.children[i]);
    for (std::size_t i = 0; SUCCEEDED(hr) && i < node.values.size(); ++i) {
        const LONG status = RegDeleteValueW(key, node.values[i].first.c_str());
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
            hr = HRESULT_FROM_WIN32(status);
    }
    // Counted after the script's own subkeys are gone, so what remains was put there by others or
    // kept by noRemove, and the key then stays. Leftover values are not counted.
    DWORD subkeys = 0;
    if (SUCCEEDED(hr))
        hr = FromStatus(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr));
    // Closed before the deletion, since a deleted key lingers until its last handle is closed.
    RegCloseKey(key);
    if (SUCCEEDED(hr) && !node.noRemove && subkeys == 0)
        hr = FromStatus(RegDeleteKeyW(parent, node.name.c_str()));
    return hr;
}

}  // namespace

// The same script serves both directions. A syntax error is reported before the registry is
// touched. Root keys are handled in script order, and a failure leaves the changes made for
// earlier ones in place.
HRESULT RunRegistrarText(const std::wstring& script, const std::vector<RegistrarReplacement>& replacements,
                         bool registering)
{
    std::vector<CRegKeyNode> roots;
    CScriptParser parser(script, replacements);
    if (!parser.Parse(roots))
        return DISP_E_EXCEPTION;
    for (const CRegKeyNode& node : roots) {
        const HRESULT hr = registering ? Register(HKEY_CLASSES_ROOT, node) : Unregister(HKEY_CLASSES_ROOT, node);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT RunRegistrarScript(HMODULE module, UINT resourceId, const std::vector<RegistrarReplacement>& replacements,
                           bool registering)
{
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(resourceId), L"REGISTRY");
    HGLOBAL loaded = found != nullptr ? LoadResource(module, found) : nullptr;
    const char* bytes = loaded != nullptr ? static_cast<const char*>(LockResource(loaded)) : nullptr;
    const DWORD size = found != nullptr ? SizeofResource(module, found) : 0;
    // Accepts at most 65536 bytes, which also keeps the casts to int below in range.
    if (bytes == nullptr || size == 0 || size > 0x10000)
        return DISP_E_EXCEPTION;
    // The first call only measures. The size is passed explicitly because resource data need not
    // end in a null, and so the result holds no added terminator.
    const int length = MultiByteToWideChar(CP_ACP, 0, bytes, static_cast<int>(size), nullptr, 0);
    if (length <= 0)
        return DISP_E_EXCEPTION;
    std::wstring script(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, bytes, static_cast<int>(size), &script[0], length);
    return RunRegistrarText(script, replacements, registering);
}
