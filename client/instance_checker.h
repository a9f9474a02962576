// One client per logged-on user: the first instance publishes its main window's handle
// in a 4-byte file mapping named after the dialog class; a later one finds the mapping.
#pragma once

#include <windows.h>

#include <string>

class CInstanceChecker {
public:
    explicit CInstanceChecker(const wchar_t* name) : m_name(name) {}
    virtual ~CInstanceChecker();
    CInstanceChecker(const CInstanceChecker&) = delete;
    CInstanceChecker& operator=(const CInstanceChecker&) = delete;

    virtual std::wstring MappingName() const { return m_name + L"_CInstanceChecker_MMF"; }

    bool IsAnotherInstanceRunning() const;
    // Creates the mapping (claims the name) without a window yet; false when another
    // instance holds it or it cannot be created.
    bool Claim();
    // Writes the window handle into the claimed mapping (claims it first when needed).
    bool PublishMainWindow(HWND window);
    HWND ActivateOtherInstance() const;
    void QuitOtherInstance(int exitCode) const;

private:
    HWND OtherWindow() const;
    std::wstring m_name;
    HANDLE m_mapping = nullptr;
};
