// A browser as a site leads to it, for the site lock's tests: it knows the address of its
// page and answers nothing else. It lives on the test's stack.
#pragma once

#include <exdisp.h>

#include <string>

namespace controltest {

// Stands in for IWebBrowser2 with just two working parts: identity and reference counting, and
// get_LocationURL. The remaining methods return E_NOTIMPL. The object belongs to the scope that
// declares it, so code under test must have dropped its pointers before that scope ends.
class CBrowserStandIn final : public IWebBrowser2 {
public:
    // Copies the address, so the caller's buffer may go away; the pointer must not be null.
    explicit CBrowserStandIn(const wchar_t* address) : m_address(address) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** object) override
    {
        *object = nullptr;
        // IWebBrowser2 derives in a single line from the other four interfaces, so one pointer
        // serves all five. For other interfaces the caller gets E_NOINTERFACE and the null stored
        // above, as COM requires.
        if (riid != IID_IUnknown && riid != IID_IDispatch && riid != IID_IWebBrowser &&
            riid != IID_IWebBrowserApp && riid != IID_IWebBrowser2)
            return E_NOINTERFACE;
        *object = static_cast<IWebBrowser2*>(this);
        // The caller owns this new reference and has to release it.
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    // Reaching zero deletes nothing, because the object was not made with new. The count is a
    // plain integer, so AddRef and Release must not run on two threads at once.
    STDMETHODIMP_(ULONG) Release() override { return --m_refs; }
    STDMETHODIMP get_LocationURL(BSTR* address) override
    {
        *address = SysAllocString(m_address.c_str());
        // SysAllocString gives null when memory runs out. Otherwise the caller owns the string and
        // frees it with SysFreeString.
        return *address != nullptr ? S_OK : E_OUTOFMEMORY;
    }

// Defines an override from a method name and its parameter types. NOT_SERVED(get_Left, LONG*)
// becomes get_Left(LONG*) returning E_NOTIMPL; output parameters are left untouched.
#define NOT_SERVED(name, ...) \
    STDMETHODIMP name(__VA_ARGS__) override { return E_NOTIMPL; }
    // These methods are pure virtual in the interfaces, so dropping one would leave the class
    // abstract and impossible to declare on a stack. To serve one, take it off the list and write
    // it out above.
    NOT_SERVED(GetTypeInfoCount, UINT*)
    NOT_SERVED(GetTypeInfo, UINT, LCID, ITypeInfo**)
    NOT_SERVED(GetIDsOfNames, REFIID, LPOLESTR*, UINT, LCID, DISPID*)
    NOT_SERVED(Invoke, DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*)
    NOT_SERVED(GoBack)
    NOT_SERVED(GoForward)
    NOT_SERVED(GoHome)
    NOT_SERVED(GoSearch)
    NOT_SERVED(Navigate, BSTR, VARIANT*, VARIANT*, VARIANT*, VARIANT*)
    NOT_SERVED(Refresh)
    NOT_SERVED(Refresh2, VARIANT*)
    NOT_SERVED(Stop)
    NOT_SERVED(get_Application, IDispatch**)
    NOT_SERVED(get_Parent, IDispatch**)
    NOT_SERVED(get_Container, IDispatch**)
    NOT_SERVED(get_Document, IDispatch**)
    NOT_SERVED(get_TopLevelContainer, VARIANT_BOOL*)
    NOT_SERVED(get_Type, BSTR*)
    NOT_SERVED(get_Left, LONG*)
    NOT_SERVED(put_Left, LONG)
    NOT_SERVED(get_Top, LONG*)
    NOT_SERVED(put_Top, LONG)
    NOT_SERVED(get_Width, LONG*)
    NOT_SERVED(put_Width, LONG)
    NOT_SERVED(get_Height, LONG*)
    NOT_SERVED(put_Height, LONG)
    NOT_SERVED(get_LocationName, BSTR*)
    NOT_SERVED(get_Busy, VARIANT_BOOL*)
    NOT_SERVED(Quit)
    NOT_SERVED(ClientToWindow, int*, int*)
    NOT_SERVED(PutProperty, BSTR, VARIANT)
    NOT_SERVED(GetProperty, BSTR, VARIANT*)
    NOT_SERVED(get_Name, BSTR*)
    NOT_SERVED(get_HWND, SHANDLE_PTR*)
    NOT_SERVED(get_FullName, BSTR*)
    NOT_SERVED(get_Path, BSTR*)
    NOT_SERVED(get_Visible, VARIANT_BOOL*)
    NOT_SERVED(put_Visible, VARIANT_BOOL)
    NOT_SERVED(get_StatusBar, VARIANT_BOOL*)
    NOT_SERVED(put_StatusBar, VARIANT_BOOL)
    NOT_SERVED(get_StatusText, BSTR*)
    NOT_SERVED(put_StatusText, BSTR)
    NOT_SERVED(get_ToolBar, int*)
    NOT_SERVED(put_ToolBar, int)
    NOT_SERVED(get_MenuBar, VARIANT_BOOL*)
    NOT_SERVED(put_MenuBar, VARIANT_BOOL)
    NOT_SERVED(get_FullScreen, VARIANT_BOOL*)
    NOT_SERVED(put_FullScreen, VARIANT_BOOL)
    NOT_SERVED(Navigate2, VARIANT*, VARIANT*, VARIANT*, VARIANT*, VARIANT*)
    NOT_SERVED(QueryStatusWB, OLECMDID, OLECMDF*)
    NOT_SERVED(ExecWB, OLECMDID, OLECMDEXECOPT, VARIANT*, VARIANT*)
    NOT_SERVED(ShowBrowserBar, VARIANT*, VARIANT*, VARIANT*)
    NOT_SERVED(get_ReadyState, READYSTATE*)
    NOT_SERVED(get_Offline, VARIANT_BOOL*)
    NOT_SERVED(put_Offline, VARIANT_BOOL)
    NOT_SERVED(get_Silent, VARIANT_BOOL*)
    NOT_SERVED(put_Silent, VARIANT_BOOL)
    NOT_SERVED(get_RegisterAsBrowser, VARIANT_BOOL*)
    NOT_SERVED(put_RegisterAsBrowser, VARIANT_BOOL)
    NOT_SERVED(get_RegisterAsDropTarget, VARIANT_BOOL*)
    NOT_SERVED(put_RegisterAsDropTarget, VARIANT_BOOL)
    NOT_SERVED(get_TheaterMode, VARIANT_BOOL*)
    NOT_SERVED(put_TheaterMode, VARIANT_BOOL)
    NOT_SERVED(get_AddressBar, VARIANT_BOOL*)
    NOT_SERVED(put_AddressBar, VARIANT_BOOL)
    NOT_SERVED(get_Resizable, VARIANT_BOOL*)
    NOT_SERVED(put_Resizable, VARIANT_BOOL)
#undef NOT_SERVED

private:
    std::wstring m_address;
    // Starts at 1 for the declaring scope, which need not release it.
    ULONG m_refs = 1;
};

}  // namespace controltest
