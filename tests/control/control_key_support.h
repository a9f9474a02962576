// What the control's key tests share: keys of the virtual key daemon with the test key
// pair and a certificate in container 0, the trace of what they were sent, the control
// driven through IDispatch as a page drives it, and the check of a signature against the
// test key.
#pragma once

#include "vkey/protocol/vkey_client.h"

#include <windows.h>
#include <oaidl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace controltest {

extern const char kFactoryPin[];

vkey::protocol::CClient& Vkey();

// Inserts a formatted key of the type, puts the test key pair into a new container 0 as
// pair 1 and the certificate as its certificate 1 (none when der is null), and empties
// its trace. The key's serial number; RemoveKeys() pulls out every key inserted.
std::string InsertKey(std::uint8_t type, const std::uint8_t* der = nullptr, std::size_t length = 0);
void RemoveKeys();

// The user PIN changed on the key straight through the token library, as another maker's
// tool would change it: no notice is left. The library's context must be set up (a page
// has been created).
bool ChangePinOutsideTheSystem(const std::string& serial, const char* oldPin, const char* newPin);

// The stamp of the key's PIN-change notice, named by the serial as the key answers it (the
// text and its NUL); kNoPinNotice when it cannot be read.
std::uint64_t NoticeStamp(const std::string& serial);

// The key's commands since the last call (clear APDUs as lower-case hex).
std::vector<std::string> Apdus(const std::string& serial);
bool AnyStartsWith(const std::vector<std::string>& apdus, const std::string& head);

// A result of a method: the LONG it gave, or its text (isNull for none).
struct Result {
    HRESULT hr = E_FAIL;
    LONG number = 0;
    std::wstring text;
    bool isNull = true;
};

// One control object created by ProgID, called by name through IDispatch.
class CPage {
public:
    CPage();
    ~CPage();
    CPage(const CPage&) = delete;
    CPage& operator=(const CPage&) = delete;

    IDispatch* Dispatch() const { return m_dispatch; }
    // Arguments: a null pointer gives a null BSTR; numbers as VT_I4.
    Result Call(const wchar_t* method);
    Result Call(const wchar_t* method, const wchar_t* text);
    Result Call(const wchar_t* method, const wchar_t* first, const wchar_t* second);
    Result Call(const wchar_t* method, LONG number);
    // A text argument with its exact length (it may hold a NUL).
    Result CallWithText(const wchar_t* method, const std::wstring& text);
    LONG LastError();

private:
    Result Invoke(const wchar_t* method, std::vector<VARIANT>& args);
    IDispatch* m_dispatch = nullptr;
};

// The data a signature of the test key recovers (empty when it does not verify).
std::vector<std::uint8_t> Recover(const std::vector<std::uint8_t>& signature);
std::vector<std::uint8_t> FromBase64(const std::wstring& text);

}  // namespace controltest
