// The client's small window layer (mingw has no ATL/WTL): a window object that owns a
// handle and dispatches messages through an ordered message map, with a handled flag
// that a nested dispatch keeps, subclassing of existing windows, and dialogs (modal and
// modeless) whose procedure is the same map. Wide windows throughout.
#pragma once

#include <windows.h>

// A message map: ProcessMessage tries its entries in order and answers true when one
// handled the message. A mix-in chains by calling its own ProcessMessage from the
// derived class's map.
class CMessageMap {
public:
    virtual bool ProcessMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) = 0;

protected:
    ~CMessageMap() = default;
};

class CWindow : public CMessageMap {
public:
    CWindow() = default;
    CWindow(const CWindow&) = delete;
    CWindow& operator=(const CWindow&) = delete;
    virtual ~CWindow();

    HWND Handle() const { return m_hWnd; }

    // Creates a window of a class registered by RegisterWindowClass; its messages go to
    // this object's map, then to the default window procedure.
    HWND CreateEx(DWORD exStyle, const wchar_t* className, DWORD style, int x, int y, int width, int height,
                  HWND parent, HMENU menuOrId);
    static bool RegisterWindowClass(const wchar_t* className, UINT classStyle, HCURSOR cursor);

    // Replaces the window's procedure by this object's map; unhandled messages go to the
    // old procedure. False when the window is already subclassed by an object.
    bool SubclassWindow(HWND window);
    HWND UnsubclassWindow();

    // A handler clears the flag to pass the message on. Saved and restored around each
    // dispatch, so a message sent from inside a handler leaves the outer flag as it was.
    void SetHandled(bool handled) { m_handled = handled; }
    bool IsHandled() const { return m_handled; }

protected:
    // Runs the map with the handled flag of this dispatch.
    bool Dispatch(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
    // The procedure the window had before it was subclassed (the window class's default
    // for a window that is not).
    LRESULT CallPreviousProc(UINT message, WPARAM wParam, LPARAM lParam);

    HWND m_hWnd = nullptr;

private:
    static LRESULT CALLBACK SubclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK ClassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    WNDPROC m_oldProc = nullptr;
    bool m_handled = true;
    bool m_createdHere = false;
};

// Owner-draw messages (draw, measure, compare, delete item) that a dialog receives for a
// control go back to the control as kReflectedBase + the message, so the control draws
// itself. Answers false when the message is not one of them or names no control.
constexpr UINT kReflectedBase = 0x2000;
bool ReflectOwnerDraw(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

// Centres the window over its owner (its parent for a child), or over the work area when
// it has none or that one is hidden.
void CenterWindow(HWND window);

// A dialog from a dialog resource whose procedure is the object's message map.
class CDialog : public CWindow {
public:
    explicit CDialog(int resourceId) : m_resourceId(resourceId) {}

    HWND Create(HWND owner);  // modeless
    INT_PTR DoModal(HWND owner);
    void EndDialog(INT_PTR result);
    bool IsModal() const { return m_modal; }

private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    int m_resourceId;
    bool m_modal = false;
};
