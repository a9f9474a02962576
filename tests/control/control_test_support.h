// What the control's Windows tests share: the program's folder (where the control and
// the token library lie), running a program of Wine's and reading its output, the
// registry under HKCR, and a COM apartment for a test's life.
#pragma once
#include <windows.h>
#include <objbase.h>

#include <string>

extern const wchar_t kControlClsid[];   // in braces
extern const wchar_t kControlLibid[];
extern const wchar_t kControlIid[];
extern const wchar_t kControlAppId[];

std::wstring ProgramFolder();           // with the trailing backslash
std::wstring ControlPath();             // zeukCtrl.dll in the program's folder

// Runs a command line and waits; the exit code, or -1 when it could not start.
// `output` (when given) receives what the program wrote to its standard output.
int RunProgram(const std::wstring& commandLine, std::string* output = nullptr);

// regsvr32 /s (and /u): the exit code.
int RegisterControl(bool unregister = false);

bool ClassesKeyExists(const std::wstring& path);
// The string value (empty name: the default value); false when missing.
bool ReadClassesString(const std::wstring& path, const wchar_t* name, std::wstring& value);

class CComApartment {
public:
    CComApartment() { CoInitialize(nullptr); }
    ~CComApartment() { CoUninitialize(); }
    CComApartment(const CComApartment&) = delete;
    CComApartment& operator=(const CComApartment&) = delete;
};

// The control's DllCanUnloadNow, from the module COM loaded.
HRESULT ControlCanUnloadNow();
