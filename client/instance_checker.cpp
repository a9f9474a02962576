// The single-instance mapping. It lives as long as the process: the system removes the
// name when the last handle goes, so a crashed instance does not block the next start.
#include "client/instance_checker.h"

#include <cstdint>

namespace {

// A named mapping backed by the page file serves as both lock and mailbox: creating it decides
// which instance is first, and its four bytes carry that instance's window handle. Claim settles
// the race and PublishMainWindow fills in the value, while the const methods open the mapping by
// name, read what they need and close it again. Between the two steps the value is zero, so a
// later instance can learn that another one runs before it can reach its window.
constexpr DWORD kMappingSize = 4;

}  // namespace

CInstanceChecker::~CInstanceChecker()
{
    if (m_mapping)
        CloseHandle(m_mapping);
}

bool CInstanceChecker::IsAnotherInstanceRunning() const
{
    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, MappingName().c_str());
    if (!mapping)
        return false;
    CloseHandle(mapping);
    return true;
}

bool CInstanceChecker::Claim()
{
    if (m_mapping)
        return true;
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kMappingSize,
                                        MappingName().c_str());
    if (!mapping)
        return false;
    // Creation also succeeds when the name exists, and only the last error tells the cases apart,
    // so it is read before another call can change it. The handle is then closed, or this process
    // would keep the name alive after its owner ends.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mapping);
        return false;
    }
    m_mapping = mapping;
    return true;
}

bool CInstanceChecker::PublishMainWindow(HWND window)
{
    if (!Claim())
        return false;
    void* view = MapViewOfFile(m_mapping, FILE_MAP_WRITE, 0, 0, kMappingSize);
    if (!view)
        return false;
    // Window handles are 32-bit values in both widths.
    *static_cast<std::uint32_t*>(view) = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window));
    UnmapViewOfFile(view);
    return true;
}

HWND CInstanceChecker::OtherWindow() const
{
    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, MappingName().c_str());
    if (!mapping)
        return nullptr;
    HWND window = nullptr;
    if (const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, kMappingSize)) {
        window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(*static_cast<const std::uint32_t*>(view)));
        UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
    return window;
}

HWND CInstanceChecker::ActivateOtherInstance() const
{
    HWND window = OtherWindow();
    // Zero means no mapping, no view, or a claim whose window is not published yet.
    if (!window)
        return nullptr;
    if (IsIconic(window))
        ShowWindow(window, SW_RESTORE);
    ShowWindow(window, SW_SHOW);
    // An open modal box is the last active popup, and its disabled owner could not take input.
    SetForegroundWindow(GetLastActivePopup(window));
    return window;
}

void CInstanceChecker::QuitOtherInstance(int exitCode) const
{
    if (HWND window = OtherWindow())
        PostMessageW(GetLastActivePopup(window), WM_QUIT, static_cast<WPARAM>(exitCode), 0);
}
