// Takes a picture of the client's main dialog for a person to look at: starts the client
// from its own folder, closes the factory-PIN warnings a fresh key brings, captures the
// dialog from the screen and writes it as PNG, then ends the client through its exit
// command. Run under a real (virtual) X display, not Wine's null driver.
//   client_screenshot.exe OUTPUT.png
#include <windows.h>
#include <objidl.h>

#include <algorithm>
#include <string>
using std::max;
using std::min;
#include <gdiplus.h>

namespace {

HWND FindOwn(const wchar_t* className, DWORD processId)
{
    HWND found = nullptr;
    while ((found = FindWindowExW(nullptr, found, className, nullptr)) != nullptr) {
        DWORD owner = 0;
        GetWindowThreadProcessId(found, &owner);
        if (owner == processId && (IsWindowVisible(found) || std::wstring(className) != L"#32770"))
            return found;
    }
    return nullptr;
}

bool SavePng(HBITMAP bitmap, const wchar_t* path)
{
    UINT count = 0, size = 0;
    Gdiplus::GetImageEncodersSize(&count, &size);
    std::string buffer(size, '\0');
    auto* encoders = reinterpret_cast<Gdiplus::ImageCodecInfo*>(&buffer[0]);
    Gdiplus::GetImageEncoders(count, size, encoders);
    for (UINT i = 0; i < count; ++i) {
        if (std::wstring(encoders[i].MimeType) != L"image/png")
            continue;
        Gdiplus::Bitmap image(bitmap, nullptr);
        return image.Save(path, &encoders[i].Clsid, nullptr) == Gdiplus::Ok;
    }
    return false;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2)
        return 2;
    wchar_t here[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, here, MAX_PATH);
    std::wstring line = here;
    line = L"\"" + line.substr(0, line.rfind(L'\\') + 1) + L"Kerno_ZEUK_Client.exe\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return 3;
    HWND dialog = nullptr;
    for (int i = 0; i < 400 && !dialog; ++i, Sleep(50))
        dialog = FindOwn(L"ZEUKey_client_main_dialog", process.dwProcessId);
    for (int quiet = 0; quiet < 40; ++quiet, Sleep(50))
        if (HWND box = FindOwn(L"#32770", process.dwProcessId)) {
            PostMessageW(box, WM_COMMAND, IDOK, 0);
            quiet = 0;
        }
    int status = 4;
    if (dialog) {
        SetForegroundWindow(dialog);
        RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
        Sleep(500);
        RECT rect{};
        GetWindowRect(dialog, &rect);
        const int width = rect.right - rect.left, height = rect.bottom - rect.top;
        HDC screen = GetDC(nullptr);
        HDC memory = CreateCompatibleDC(screen);
        HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
        HGDIOBJ old = SelectObject(memory, bitmap);
        BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
        SelectObject(memory, old);
        ULONG_PTR token = 0;
        Gdiplus::GdiplusStartupInput input;
        Gdiplus::GdiplusStartup(&token, &input, nullptr);
        status = SavePng(bitmap, argv[1]) ? 0 : 5;
        Gdiplus::GdiplusShutdown(token);
        DeleteObject(bitmap);
        DeleteDC(memory);
        ReleaseDC(nullptr, screen);
        PostMessageW(dialog, WM_COMMAND, 32776, 0);
    }
    if (WaitForSingleObject(process.hProcess, 10000) != WAIT_OBJECT_0)
        TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return status;
}
