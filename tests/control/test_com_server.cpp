// The control as COM creates it: by both ProgIDs, through IDispatch and the type
// library, with the interfaces a host asks of it, its painting and its in-place
// window, its run log, and the module's unload rule. A script run by cscript creates
// it as a page would.
#include "control_log_folder.h"
#include "control_test_support.h"

#include "control/otvkey_ctrl.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// Drives the registered control through COM alone, comparing names, numbers, pixels and window
// states with fixed expectations. Most tests use the ControlObject fixture, which opens an
// apartment, creates one object by ProgID and reaches its other interfaces by QueryInterface,
// while CRef releases whatever a test obtained. Drawing goes into a memory bitmap whose untouched
// pixels can be recognised, and activation runs against a small site object that counts the calls
// it gets. The last test leaves the process and repeats the basic calls from a script. The
// registration made by the global test environment must be in place for all of it.
const wchar_t* const kMethodNames[15] = {
    L"OpenToken",   L"GetLastErrorString", L"CloseToken",   L"GetTryTimes", L"LoginToken",
    L"GetSerialNum", L"GetTokenCount",     L"ClearCachePIN", L"GetCertInfo", L"LoginTokenUI",
    L"GetSign",     L"GetCertData",        L"UnlockUserPIN", L"ModifyUserPIN", L"GetRandom",
};

// Parameter names of each method in the type library, the [out, retval] one last.
const std::vector<std::wstring> kParameterNames[15] = {
    {L"retval"}, {L"retStr"}, {L"retval"}, {L"retval"}, {L"strUserPIN", L"retval"},
    {L"retStr"}, {L"retval"}, {L"retval"}, {L"InfoType", L"retStr"}, {L"retval"},
    {L"InputStr", L"retStr"}, {L"retStr"}, {L"SoPIN", L"retval"}, {L"oldPIN", L"newPIN", L"retval"},
    {L"retval"},
};

// Cuts each wide character down to one char, which is enough for the ASCII method names shown in
// failure messages.
std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

// Holds one COM reference and releases it on destruction. It never calls AddRef: the pointer
// written into it must already carry the reference, as COM out-parameters do. Copying is deleted
// because two holders would release the same reference twice.
template <typename T>
class CRef {
public:
    CRef() = default;
    ~CRef() { Reset(); }
    CRef(const CRef&) = delete;
    CRef& operator=(const CRef&) = delete;
    // Releases the old pointer before handing out the slot, so a reused CRef does not leak. Taking
    // the address therefore always empties the object, even when the call that follows fails.
    T** operator&() { Reset(); return &m_p; }
    // The same slot for calls that want void**, such as CoCreateInstance and QueryInterface.
    void** Out() { Reset(); return reinterpret_cast<void**>(&m_p); }
    T* operator->() const { return m_p; }
    T* Get() const { return m_p; }
    void Reset()
    {
        if (m_p != nullptr)
            m_p->Release();
        m_p = nullptr;
    }

private:
    T* m_p = nullptr;
};

// A ProgID that is not registered returns the lookup's own error, and the caller's pointer is left
// untouched.
HRESULT CreateByProgId(const wchar_t* progId, IDispatch** dispatch)
{
    CLSID clsid = {};
    const HRESULT hr = CLSIDFromProgID(progId, &clsid);
    if (FAILED(hr))
        return hr;
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(dispatch));
}

// Gives each test a fresh control in its own apartment, so an extent, site or option set by one
// test is not seen by the next.
class ControlObject : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(S_OK, CreateByProgId(L"KDMUSER.ZEUKCtrl", &m_dispatch)); }

    // Resolves the name and invokes it in two steps, as a script engine does. DISPPARAMS holds
    // arguments last first, so a call with two of them must list them reversed. The result is
    // initialised without being cleared: a caller that received a BSTR has to clear it before
    // using the VARIANT again. When the name is unknown the result is not touched at all.
    HRESULT Call(const wchar_t* name, std::vector<VARIANT> args, VARIANT* result)
    {
        LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
        DISPID id = 0;
        HRESULT hr = m_dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
        if (FAILED(hr))
            return hr;
        DISPPARAMS params = {args.empty() ? nullptr : args.data(), nullptr, static_cast<UINT>(args.size()), 0};
        VariantInit(result);
        UINT argError = 0;
        return m_dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result, nullptr,
                                  &argError);
    }

    // Any other interface of the same object. The reference goes to the caller, usually into a
    // CRef.
    template <typename T>
    HRESULT Ask(T** object, REFIID riid)
    {
        return m_dispatch->QueryInterface(riid, reinterpret_cast<void**>(object));
    }

    // Declared before the pointer so that it is destroyed after it: the object has to be released
    // before CoUninitialize runs.
    CComApartment m_apartment;
    CRef<IDispatch> m_dispatch;
};

TEST(ControlCreation, BothProgIdsNameTheClass)
{
    CComApartment apartment;
    CLSID current = {};
    CLSID versioned = {};
    ASSERT_EQ(S_OK, CLSIDFromProgID(L"KDMUSER.ZEUKCtrl", &current));
    ASSERT_EQ(S_OK, CLSIDFromProgID(L"KDMUSER.ZEUKCtrl.1", &versioned));
    EXPECT_TRUE(IsEqualCLSID(CLSID_OTVKeyCtrl, current));
    EXPECT_TRUE(IsEqualCLSID(CLSID_OTVKeyCtrl, versioned));
    CRef<IDispatch> first;
    CRef<IDispatch> second;
    ASSERT_EQ(S_OK, CreateByProgId(L"KDMUSER.ZEUKCtrl.1", &first));
    ASSERT_EQ(S_OK, CreateByProgId(L"KDMUSER.ZEUKCtrl", &second));
    EXPECT_NE(first.Get(), second.Get()) << "one object per instance";
    // Aggregation is refused.
    CRef<IUnknown> aggregated;
    // Everything else about this request is valid, including IID_IUnknown, which COM demands of an
    // aggregating caller, so the outer object is the only ground for refusal.
    EXPECT_EQ(CLASS_E_NOAGGREGATION,
              CoCreateInstance(CLSID_OTVKeyCtrl, first.Get(), CLSCTX_INPROC_SERVER, IID_IUnknown, aggregated.Out()));
}

TEST(ControlCreation, ModuleStaysWhileAnObjectLives)
{
    CComApartment apartment;
    CRef<IDispatch> object;
    ASSERT_EQ(S_OK, CreateByProgId(L"KDMUSER.ZEUKCtrl", &object));
    // The answer depends on every live object of the module in this process, so this test must
    // hold the only one. It turns to S_OK below, once Reset() has released it.
    EXPECT_EQ(S_FALSE, ControlCanUnloadNow());
    // The toolbox picture that the registration names (", 102").
    HANDLE toolbox = LoadImageW(GetModuleHandleW(L"zeukCtrl.dll"), MAKEINTRESOURCEW(102), IMAGE_BITMAP, 0, 0, 0);
    ASSERT_NE(nullptr, toolbox);
    BITMAP picture = {};
    // No size was asked of LoadImageW and no default-size flag given, so the dimensions are those
    // stored in the resource.
    GetObjectW(toolbox, sizeof picture, &picture);
    EXPECT_EQ(16, picture.bmWidth);
    EXPECT_EQ(16, picture.bmHeight);
    DeleteObject(toolbox);
    object.Reset();
    EXPECT_EQ(S_OK, ControlCanUnloadNow());
}

TEST(ControlCreation, LifetimeIsLoggedWhenTheFolderExists)
{
    CComApartment apartment;
    {
        // The folder is made before the control, whose first lines are written at creation. Being
        // declared first, it is also removed last, after the object is gone.
        CControlLogFolder folder(true);
        CRef<IDispatch> object;
        ASSERT_EQ(S_OK, CreateByProgId(L"KDMUSER.ZEUKCtrl", &object));
        // Released by hand, because the closing lines are written on destruction and the log is
        // read right after.
        object.Reset();
        EXPECT_EQ("=====================================\n    Create COTVKeyCtrl\n"
                  "    Destroy COTVKeyCtrl\n=====================================\n",
                  folder.ReadLog());
    }
    // The folder object above has left its scope and removed its directory, so this one starts
    // from a state without a folder.
    CControlLogFolder missing(false);
    CRef<IDispatch> object;
    ASSERT_EQ(S_OK, CreateByProgId(L"KDMUSER.ZEUKCtrl", &object));
    object.Reset();
    EXPECT_FALSE(missing.LogExists());
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA("c:\\ZEUK")) << "the folder is never made";
}

// Pins the numbers that callers may have bound to: the entry at index i must have DISPID i + 1, so
// LoginToken at index 4 has 5. Reordering the name table breaks this test and the type library
// test, which uses the same numbering.
TEST_F(ControlObject, NamesAndDispidsOfTheFifteenMethods)
{
    for (int i = 0; i < 15; ++i) {
        LPOLESTR names[1] = {const_cast<LPOLESTR>(kMethodNames[i])};
        DISPID id = 0;
        EXPECT_EQ(S_OK, m_dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id)) << i;
        EXPECT_EQ(i + 1, id) << Narrow(kMethodNames[i]);
    }
    LPOLESTR unknown[1] = {const_cast<LPOLESTR>(L"FormatToken")};
    DISPID id = 0;
    EXPECT_EQ(DISP_E_UNKNOWNNAME, m_dispatch->GetIDsOfNames(IID_NULL, unknown, 1, LOCALE_USER_DEFAULT, &id));
    // The first name is the method and those after it are its parameters, numbered from 0 by
    // position. LoginToken gives 5 and its strUserPIN gives 0.
    LPOLESTR named[2] = {const_cast<LPOLESTR>(L"LoginToken"), const_cast<LPOLESTR>(L"strUserPIN")};
    DISPID ids[2] = {};
    EXPECT_EQ(S_OK, m_dispatch->GetIDsOfNames(IID_NULL, named, 2, LOCALE_USER_DEFAULT, ids));
    EXPECT_EQ(5, ids[0]);
    EXPECT_EQ(0, ids[1]);
}

// A new object on which nothing has failed reports 0, and its error text is the six-character
// success message.
TEST_F(ControlObject, InvokeReadsTheLastError)
{
    VARIANT result;
    ASSERT_EQ(S_OK, Call(L"GetTryTimes", {}, &result));
    EXPECT_EQ(VT_I4, result.vt);
    EXPECT_EQ(0, result.lVal);
    ASSERT_EQ(S_OK, Call(L"GetLastErrorString", {}, &result));
    ASSERT_EQ(VT_BSTR, result.vt);
    EXPECT_EQ(std::wstring(L"\u51fd\u6570\u64cd\u4f5c\u6210\u529f"), std::wstring(result.bstrVal));
    // Frees the BSTR that the call returned to the caller.
    VariantClear(&result);
}

TEST_F(ControlObject, InvokeRefusesWhatDoesNotFit)
{
    VARIANT result;
    VARIANT extra;
    VariantInit(&extra);
    extra.vt = VT_I4;
    extra.lVal = 1;
    // One argument for a method that takes none has an exact error code; for too few arguments, in
    // the two checks below, only failure is required.
    EXPECT_EQ(DISP_E_BADPARAMCOUNT, Call(L"GetTryTimes", {extra}, &result));
    EXPECT_TRUE(FAILED(Call(L"LoginToken", {}, &result)));
    EXPECT_TRUE(FAILED(Call(L"ModifyUserPIN", {extra}, &result)));
    // An argument that cannot become the declared BSTR never reaches the method.
    VARIANT object;
    VariantInit(&object);
    object.vt = VT_UNKNOWN;
    // The pointer is borrowed without AddRef, so this VARIANT must not be cleared. Copying it into
    // the argument vector copies only the bits.
    object.punkVal = m_dispatch.Get();
    EXPECT_EQ(DISP_E_TYPEMISMATCH, Call(L"LoginToken", {object}, &result));
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    UINT argError = 0;
    // The methods end at DISPID 15, so 99 names nothing.
    EXPECT_EQ(DISP_E_MEMBERNOTFOUND,
              m_dispatch->Invoke(99, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &result, nullptr,
                                 &argError));
    // Member 4 is GetTryTimes and would succeed with these empty arguments; only the interface ID,
    // which Invoke requires to be IID_NULL, is wrong.
    EXPECT_EQ(DISP_E_UNKNOWNINTERFACE,
              m_dispatch->Invoke(4, IID_IDispatch, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &result, nullptr,
                                 &argError));
    // Even a method without arguments needs a DISPPARAMS structure.
    EXPECT_EQ(E_INVALIDARG,
              m_dispatch->Invoke(4, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, nullptr, &result, nullptr,
                                 &argError));
    // Called through the interface table with no place for the result.
    CRef<IOTVKeyCtrl> control;
    ASSERT_EQ(S_OK, Ask(&control, IID_IOTVKeyCtrl));
    // This path skips Invoke and its argument handling, so the method itself has to check the
    // pointer.
    EXPECT_EQ(E_POINTER, control->GetTryTimes(nullptr));
    EXPECT_EQ(E_POINTER, control->GetLastErrorString(nullptr));
}

// Starts from the object's own type information and climbs to the library that contains it, so
// what is checked is the library the control really uses.
TEST_F(ControlObject, TypeLibraryContents)
{
    CRef<ITypeInfo> info;
    ASSERT_EQ(S_OK, m_dispatch->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info));
    CRef<ITypeLib> library;
    UINT index = 0;
    ASSERT_EQ(S_OK, info->GetContainingTypeLib(&library, &index));
    BSTR name = nullptr;
    BSTR help = nullptr;
    // Index -1 asks for the documentation of the library itself and not of one of its types.
    ASSERT_EQ(S_OK, library->GetDocumentation(-1, &name, &help, nullptr, nullptr));
    EXPECT_EQ(std::wstring(L"zeukCtrlLib"), name);
    EXPECT_EQ(std::wstring(L"KDM User Ctrl 1.0 Type Library"), help);
    SysFreeString(name);
    SysFreeString(help);
    TLIBATTR* libraryAttributes = nullptr;
    ASSERT_EQ(S_OK, library->GetLibAttr(&libraryAttributes));
    EXPECT_TRUE(IsEqualGUID(LIBID_zeukCtrlLib, libraryAttributes->guid));
    EXPECT_EQ(1, libraryAttributes->wMajorVerNum);
    EXPECT_EQ(0, libraryAttributes->wMinorVerNum);
    // The attribute block belongs to the library and is handed back to it, not freed by the
    // caller.
    library->ReleaseTLibAttr(libraryAttributes);

    // The GUID member is a reference, so each entry must name a constant that outlives the table.
    struct Documented {
        REFGUID guid;
        const wchar_t* name;
        const wchar_t* help;
    } types[] = {{CLSID_OTVKeyCtrl, L"OTVKeyCtrl", L"KDM User Ctrl Class"},
                 {IID_IOTVKeyCtrl, L"IOTVKeyCtrl", L"IOTVKeyCtrl Interface"}};
    for (const Documented& type : types) {
        CRef<ITypeInfo> typeInfo;
        ASSERT_EQ(S_OK, library->GetTypeInfoOfGuid(type.guid, &typeInfo));
        ASSERT_EQ(S_OK, typeInfo->GetDocumentation(MEMBERID_NIL, &name, &help, nullptr, nullptr));
        EXPECT_EQ(std::wstring(type.name), name);
        EXPECT_EQ(std::wstring(type.help), help);
        // The two strings are reused for every type and belong to the caller, so each round frees
        // them before the next call overwrites them.
        SysFreeString(name);
        SysFreeString(help);
    }

    TYPEATTR* attributes = nullptr;
    ASSERT_EQ(S_OK, info->GetTypeAttr(&attributes));
    EXPECT_TRUE(IsEqualGUID(IID_IOTVKeyCtrl, attributes->guid));
    // The dual flag means that the methods can be reached both through Invoke and through the
    // interface table.
    EXPECT_NE(0, attributes->wTypeFlags & TYPEFLAG_FDUAL);
    info->ReleaseTypeAttr(attributes);
    for (int i = 0; i < 15; ++i) {
        // In the type information a method's member ID is its DISPID, so the table index is again
        // one lower.
        const MEMBERID id = i + 1;
        ASSERT_EQ(S_OK, info->GetDocumentation(id, &name, &help, nullptr, nullptr)) << i;
        EXPECT_EQ(std::wstring(kMethodNames[i]), name);
        EXPECT_EQ(L"method " + std::wstring(kMethodNames[i]), std::wstring(help));
        SysFreeString(name);
        SysFreeString(help);
        // Entry 0 receives the method's name and its parameters follow. ModifyUserPIN needs the
        // most room with 1 + 3 names, well within 8.
        BSTR names[8] = {};
        UINT count = 0;
        ASSERT_EQ(S_OK, info->GetNames(id, names, 8, &count));
        std::vector<std::wstring> parameters;
        for (UINT n = 1; n < count; ++n)
            parameters.push_back(names[n]);
        for (UINT n = 0; n < count; ++n)
            SysFreeString(names[n]);
        // A dispatch view hides the [out, retval] parameter; the interface view has it.
        std::vector<std::wstring> expected = kParameterNames[i];
        // For LoginToken the table lists two names. A dispatch view reports only strUserPIN, and 1
        // + 1 == 2 drops the expected retval; an interface view reports both and the list stays
        // whole. Any other difference in number still fails the comparison.
        if (parameters.size() + 1 == expected.size())
            expected.pop_back();
        EXPECT_EQ(expected, parameters) << Narrow(kMethodNames[i]);
    }
}

TEST_F(ControlObject, ErrorInfoSafetyAndClassInfo)
{
    CRef<ISupportErrorInfo> errorInfo;
    ASSERT_EQ(S_OK, Ask(&errorInfo, IID_ISupportErrorInfo));
    EXPECT_EQ(S_OK, errorInfo->InterfaceSupportsErrorInfo(IID_IOTVKeyCtrl));
    // Rich errors are claimed for the control's own interface only, not for the IDispatch it
    // derives from.
    EXPECT_EQ(S_FALSE, errorInfo->InterfaceSupportsErrorInfo(IID_IDispatch));

    CRef<IObjectSafety> safety;
    ASSERT_EQ(S_OK, Ask(&safety, IID_IObjectSafety));
    DWORD supported = 0;
    DWORD enabled = 0;
    // Both option bits, 1 and 2, must be supported and already enabled on every listed interface
    // before anyone sets them.
    for (REFIID riid : {IID_IDispatch, IID_IOTVKeyCtrl, IID_IPersistStreamInit, IID_IOleObject}) {
        ASSERT_EQ(S_OK, safety->GetInterfaceSafetyOptions(riid, &supported, &enabled));
        EXPECT_EQ(3u, supported);
        EXPECT_EQ(3u, enabled);
    }
    // The first number is the mask of bits to change and the second their new values. Mask 1 with
    // value 0 clears bit 1 alone, so the 3 from above becomes 2.
    EXPECT_EQ(S_OK, safety->SetInterfaceSafetyOptions(IID_IDispatch, 1, 0));
    ASSERT_EQ(S_OK, safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled));
    EXPECT_EQ(2u, enabled);
    // Bit 4 lies outside the supported 3, and asking for it fails the call.
    EXPECT_EQ(E_FAIL, safety->SetInterfaceSafetyOptions(IID_IDispatch, 4, 4));
    // The object does not offer IClassFactory, so there are no options to set or read for it.
    EXPECT_EQ(E_NOINTERFACE, safety->SetInterfaceSafetyOptions(IID_IClassFactory, 1, 1));
    EXPECT_EQ(E_NOINTERFACE, safety->GetInterfaceSafetyOptions(IID_IClassFactory, &supported, &enabled));

    CRef<IProvideClassInfo2> classInfo;
    ASSERT_EQ(S_OK, Ask(&classInfo, IID_IProvideClassInfo2));
    CRef<ITypeInfo> coclass;
    ASSERT_EQ(S_OK, classInfo->GetClassInfo(&coclass));
    TYPEATTR* attributes = nullptr;
    ASSERT_EQ(S_OK, coclass->GetTypeAttr(&attributes));
    EXPECT_EQ(TKIND_COCLASS, attributes->typekind);
    EXPECT_TRUE(IsEqualGUID(CLSID_OTVKeyCtrl, attributes->guid));
    coclass->ReleaseTypeAttr(attributes);
    // Filled with a real GUID beforehand, so that finding GUID_NULL afterwards proves the failing
    // call wrote to it.
    GUID source = IID_IDispatch;
    EXPECT_TRUE(FAILED(classInfo->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source)));
    EXPECT_TRUE(IsEqualGUID(GUID_NULL, source)) << "no event interface";
}

// Extents are in hundredths of a millimetre, 2540 to the inch, so the default 5080 is two inches
// each way. The test then changes the extent and carries it to a second object through a stream.
TEST_F(ControlObject, ExtentMiscStatusAndSavedExtent)
{
    CRef<IOleObject> ole;
    ASSERT_EQ(S_OK, Ask(&ole, IID_IOleObject));
    SIZEL extent = {};
    ASSERT_EQ(S_OK, ole->GetExtent(DVASPECT_CONTENT, &extent));
    EXPECT_EQ(5080, extent.cx);
    EXPECT_EQ(5080, extent.cy);
    EXPECT_EQ(DV_E_DVASPECT, ole->GetExtent(DVASPECT_ICON, &extent));
    DWORD status = 0;
    ASSERT_EQ(S_OK, ole->GetMiscStatus(DVASPECT_CONTENT, &status));
    EXPECT_EQ(0x20191u, status);

    // What is saved is the extent, and a new object takes it back.
    SIZEL resized = {3000, 1000};
    ASSERT_EQ(S_OK, ole->SetExtent(DVASPECT_CONTENT, &resized));
    CRef<IPersistStreamInit> persist;
    ASSERT_EQ(S_OK, Ask(&persist, IID_IPersistStreamInit));
    // Setting the extent counts as an unsaved change. Save() is given TRUE below to clear that
    // mark, and IsDirty() then answers S_FALSE.
    EXPECT_EQ(S_OK, persist->IsDirty());
    CRef<IStream> stream;
    // The stream lives in memory, and TRUE makes it free that memory on its last release.
    ASSERT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, &stream));
    ASSERT_EQ(S_OK, persist->Save(stream.Get(), TRUE));
    EXPECT_EQ(S_FALSE, persist->IsDirty());
    CRef<IDispatch> other;
    ASSERT_EQ(S_OK, CreateByProgId(L"KDMUSER.ZEUKCtrl", &other));
    CRef<IPersistStreamInit> otherPersist;
    ASSERT_EQ(S_OK, other->QueryInterface(IID_IPersistStreamInit, otherPersist.Out()));
    LARGE_INTEGER start = {};
    // Save() left the position behind the written data, so it must be rewound before another
    // object can read it.
    ASSERT_EQ(S_OK, stream->Seek(start, STREAM_SEEK_SET, nullptr));
    // Reading moves the position to the end again. The second Load() below relies on that: with no
    // Seek before it, it finds nothing to read.
    ASSERT_EQ(S_OK, otherPersist->Load(stream.Get()));
    CRef<IOleObject> otherOle;
    ASSERT_EQ(S_OK, other->QueryInterface(IID_IOleObject, otherOle.Out()));
    ASSERT_EQ(S_OK, otherOle->GetExtent(DVASPECT_CONTENT, &extent));
    EXPECT_EQ(3000, extent.cx);
    EXPECT_EQ(1000, extent.cy);
    // A stream that ends early keeps the extent.
    EXPECT_TRUE(FAILED(otherPersist->Load(stream.Get())));
    ASSERT_EQ(S_OK, otherOle->GetExtent(DVASPECT_CONTENT, &extent));
    EXPECT_EQ(3000, extent.cx);
}

TEST_F(ControlObject, StorageQuickActivationPagesAndData)
{
    // The extent goes through a storage as through a stream.
    CRef<IOleObject> ole;
    ASSERT_EQ(S_OK, Ask(&ole, IID_IOleObject));
    SIZEL resized = {2000, 700};
    ASSERT_EQ(S_OK, ole->SetExtent(DVASPECT_CONTENT, &resized));
    // A compound file normally lives on disk; this byte array keeps it in memory and frees the
    // memory when released.
    CRef<ILockBytes> bytes;
    ASSERT_EQ(S_OK, CreateILockBytesOnHGlobal(nullptr, TRUE, &bytes));
    CRef<IStorage> storage;
    ASSERT_EQ(S_OK, StgCreateDocfileOnILockBytes(bytes.Get(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0,
                                                 &storage));
    CRef<IPersistStorage> persist;
    ASSERT_EQ(S_OK, Ask(&persist, IID_IPersistStorage));
    ASSERT_EQ(S_OK, persist->Save(storage.Get(), TRUE));
    CRef<IDispatch> other;
    ASSERT_EQ(S_OK, CreateByProgId(L"KDMUSER.ZEUKCtrl", &other));
    CRef<IPersistStorage> otherPersist;
    ASSERT_EQ(S_OK, other->QueryInterface(IID_IPersistStorage, otherPersist.Out()));
    ASSERT_EQ(S_OK, otherPersist->Load(storage.Get()));
    CRef<IQuickActivate> quick;
    ASSERT_EQ(S_OK, other->QueryInterface(IID_IQuickActivate, quick.Out()));
    SIZEL extent = {};
    // Reads through IQuickActivate what Load() set through IPersistStorage, which shows that both
    // work on the same extent.
    ASSERT_EQ(S_OK, quick->GetContentExtent(&extent));
    EXPECT_EQ(2000, extent.cx);
    EXPECT_EQ(700, extent.cy);

    // Quick activation hands over the site and tells the control's status.
    QACONTAINER container = {};
    // Both structures carry their size, which the caller must fill in before the call. The rest of
    // the container stays zero, so it offers no site or sinks.
    container.cbSize = sizeof container;
    QACONTROL control = {};
    control.cbSize = sizeof control;
    ASSERT_EQ(S_OK, quick->QuickActivate(&container, &control));
    EXPECT_EQ(0x20191u, control.dwMiscStatus);
    // Too small for the structure, so the call must be refused although the same container was
    // accepted a moment ago.
    container.cbSize = 4;
    EXPECT_EQ(E_INVALIDARG, quick->QuickActivate(&container, &control));

    CRef<ISpecifyPropertyPages> pages;
    ASSERT_EQ(S_OK, Ask(&pages, IID_ISpecifyPropertyPages));
    // Starts with a false count and a pointer that is not null, so the checks below show that
    // GetPages() overwrote both. The pointer is the structure's own address and must never be
    // followed or freed.
    CAUUID none = {5, reinterpret_cast<GUID*>(&none)};
    ASSERT_EQ(S_OK, pages->GetPages(&none));
    EXPECT_EQ(0u, none.cElems);
    EXPECT_EQ(nullptr, none.pElems);

    CRef<IDataObject> data;
    ASSERT_EQ(S_OK, Ask(&data, IID_IDataObject));
    // The data object exists, but plain text is not a format it can deliver.
    FORMATETC text = {CF_TEXT, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    EXPECT_EQ(DV_E_FORMATETC, data->QueryGetData(&text));
}

// A 32-bit DIB of 200 x 100 filled with a sentinel colour, drawn into by the control.
class CMemoryBitmap {
public:
    static constexpr int kWidth = 200;
    static constexpr int kHeight = 100;
    // Neither the black of the frame nor the white of the inside, so a pixel the control left
    // alone can be told from one it painted. Its top byte is 0, to match the mask in Pixel().
    static constexpr DWORD kSentinel = 0x00123456;

    CMemoryBitmap()
    {
        BITMAPINFO info = {};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = kWidth;
        // A negative height puts the top row first in memory, so Pixel() can index with y * kWidth
        // + x: pixel (40, 20) is entry 4040.
        info.bmiHeader.biHeight = -kHeight;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        m_dc = CreateCompatibleDC(nullptr);
        m_bitmap = CreateDIBSection(m_dc, &info, DIB_RGB_COLORS, reinterpret_cast<void**>(&m_bits), nullptr, 0);
        // The DC's first bitmap is kept, because ours cannot be deleted while selected; the
        // destructor puts the old one back first.
        m_old = SelectObject(m_dc, m_bitmap);
        for (int i = 0; i < kWidth * kHeight; ++i)
            m_bits[i] = kSentinel;
    }
    ~CMemoryBitmap()
    {
        SelectObject(m_dc, m_old);
        DeleteObject(m_bitmap);
        DeleteDC(m_dc);
    }
    HDC Dc() const { return m_dc; }
    DWORD Pixel(int x, int y) const
    {
        // GDI may hold drawing calls back in a batch, so they are flushed before the memory is
        // read directly. The mask then drops the unused top byte.
        GdiFlush();
        return m_bits[y * kWidth + x] & 0x00FFFFFF;
    }

private:
    HDC m_dc = nullptr;
    HBITMAP m_bitmap = nullptr;
    HGDIOBJ m_old = nullptr;
    // Memory of the bitmap, which goes away with DeleteObject and is not freed separately.
    DWORD* m_bits = nullptr;
};

// The right and bottom bounds are exclusive: with {40, 20, 160, 80} the last column painted is 159
// and the last row 79. Every pixel of the bitmap is looked at, so painting outside the bounds
// fails as well.
TEST_F(ControlObject, DrawsFrameAndCentredNameInsideTheBounds)
{
    CRef<IViewObjectEx> view;
    ASSERT_EQ(S_OK, Ask(&view, IID_IViewObjectEx));
    CMemoryBitmap bitmap;
    const RECTL bounds = {40, 20, 160, 80};
    ASSERT_EQ(S_OK, view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, bitmap.Dc(), &bounds, nullptr, nullptr,
                               0));
    EXPECT_EQ(0u, bitmap.Pixel(40, 20)) << "frame on the bounds";
    EXPECT_EQ(0u, bitmap.Pixel(159, 79));
    EXPECT_EQ(0u, bitmap.Pixel(100, 20));
    EXPECT_EQ(0xFFFFFFu, bitmap.Pixel(45, 25)) << "inside filled";
    // The limits start inverted. If no text pixel is found, minX stays 200 and maxX stays -1, and
    // the check after the loops fails.
    int minX = CMemoryBitmap::kWidth;
    int maxX = -1;
    int maxY = -1;
    for (int y = 0; y < CMemoryBitmap::kHeight; ++y) {
        for (int x = 0; x < CMemoryBitmap::kWidth; ++x) {
            const bool inside = x >= 40 && x < 160 && y >= 20 && y < 80;
            if (!inside) {
                ASSERT_EQ(CMemoryBitmap::kSentinel, bitmap.Pixel(x, y)) << "outside the bounds: " << x << "," << y;
                continue;
            }
            // The frame is left out of the search, since its pixels would stretch the limits to
            // the whole rectangle. What is not white inside it counts as text.
            const bool frame = x == 40 || x == 159 || y == 20 || y == 79;
            if (!frame && bitmap.Pixel(x, y) != 0xFFFFFFu) {
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
                maxY = std::max(maxY, y);
            }
        }
    }
    ASSERT_LE(minX, maxX) << "the name is drawn";
    // The middle of the bounds is (40 + 160) / 2 = 100; two pixels either way allow for the shape
    // of the letters.
    EXPECT_NEAR(100, (minX + maxX) / 2, 2) << "centred across";
    // The middle line is (20 + 80) / 2 = 50. The lowest text pixel may lie from 45 to 53, since
    // the font decides the exact row.
    EXPECT_LE(maxY, 53) << "standing on the middle line (descenders aside)";
    EXPECT_GE(maxY, 45);
    EXPECT_EQ(DV_E_DVASPECT, view->Draw(DVASPECT_ICON, -1, nullptr, nullptr, nullptr, bitmap.Dc(), &bounds, nullptr,
                                        nullptr, 0));
}

// A container with one site: a top-level window the control activates in.
class CTestSite : public IOleClientSite, public IOleInPlaceSite {
public:
    explicit CTestSite(HWND window) : m_window(window) {}

    // Both bases derive from IUnknown, so a cast has to pick one. IUnknown is always answered
    // through IOleClientSite, which keeps the object's identity the same for every caller.
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override
    {
        *object = nullptr;
        if (riid == IID_IUnknown || riid == IID_IOleClientSite)
            *object = static_cast<IOleClientSite*>(this);
        else if (riid == IID_IOleWindow || riid == IID_IOleInPlaceSite)
            *object = static_cast<IOleInPlaceSite*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    // The count is kept but never deletes the object, because the test holds the site on its
    // stack.
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    STDMETHODIMP_(ULONG) Release() override { return --m_refs; }
    STDMETHODIMP SaveObject() override { return S_OK; }
    STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker** moniker) override
    {
        *moniker = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP GetContainer(IOleContainer** container) override
    {
        *container = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP ShowObject() override { return S_OK; }
    STDMETHODIMP OnShowWindow(BOOL) override { return S_OK; }
    STDMETHODIMP RequestNewObjectLayout() override { return E_NOTIMPL; }
    // The window the control has to use as the parent of its own.
    STDMETHODIMP GetWindow(HWND* window) override
    {
        *window = m_window;
        return S_OK;
    }
    STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP CanInPlaceActivate() override { return S_OK; }
    STDMETHODIMP OnInPlaceActivate() override
    {
        ++activations;
        return S_OK;
    }
    STDMETHODIMP OnUIActivate() override { return S_OK; }
    // Offers no frame or document window, and a rectangle equal to the one the test passes to
    // DoVerb(), so the expected size is 100 x 50 whichever of the two the control uses.
    STDMETHODIMP GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document, LPRECT position,
                                  LPRECT clip, LPOLEINPLACEFRAMEINFO) override
    {
        *frame = nullptr;
        *document = nullptr;
        *position = {10, 20, 110, 70};
        *clip = *position;
        return S_OK;
    }
    STDMETHODIMP Scroll(SIZE) override { return E_NOTIMPL; }
    STDMETHODIMP OnUIDeactivate(BOOL) override { return S_OK; }
    STDMETHODIMP OnInPlaceDeactivate() override
    {
        ++deactivations;
        return S_OK;
    }
    STDMETHODIMP DiscardUndoState() override { return S_OK; }
    STDMETHODIMP DeactivateAndUndo() override { return S_OK; }
    STDMETHODIMP OnPosRectChange(LPCRECT) override { return S_OK; }

    // Public, so that the test can check that each notice arrived exactly once.
    int activations = 0;
    int deactivations = 0;

private:
    HWND m_window;
    ULONG m_refs = 1;
};

TEST_F(ControlObject, ActivatesInPlaceInAChildWindowOfItsOwn)
{
    HWND host = CreateWindowExW(0, L"STATIC", L"host", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr, nullptr,
                                nullptr, nullptr);
    ASSERT_NE(nullptr, host);
    CTestSite site(host);
    CRef<IOleObject> ole;
    ASSERT_EQ(S_OK, Ask(&ole, IID_IOleObject));
    RECT position = {10, 20, 110, 70};
    // Run before SetClientSite() on purpose: the same verb succeeds below as soon as there is a
    // site.
    EXPECT_EQ(E_UNEXPECTED, ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, nullptr, 0, host, &position))
        << "no site to activate in";
    ASSERT_EQ(S_OK, ole->SetClientSite(&site));
    ASSERT_EQ(S_OK, ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &site, 0, host, &position));
    EXPECT_EQ(1, site.activations);
    CRef<IOleInPlaceObject> inPlace;
    ASSERT_EQ(S_OK, Ask(&inPlace, IID_IOleInPlaceObject));
    HWND window = nullptr;
    ASSERT_EQ(S_OK, inPlace->GetWindow(&window));
    ASSERT_TRUE(IsWindow(window));
    EXPECT_EQ(host, GetParent(window));
    const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
    // These bits must all be set, while others may be too; the next but one check rules out the
    // border, caption and popup styles.
    const LONG_PTR wanted = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
    EXPECT_EQ(wanted, style & wanted);
    EXPECT_EQ(0, style & (WS_BORDER | WS_CAPTION | WS_POPUP));
    RECT placed = {};
    GetWindowRect(window, &placed);
    // GetWindowRect answers in screen coordinates, and the two corners are converted to the
    // host's. The size must come out as 110 - 10 = 100 by 70 - 20 = 50.
    MapWindowPoints(nullptr, host, reinterpret_cast<POINT*>(&placed), 2);
    EXPECT_EQ(100, placed.right - placed.left);
    EXPECT_EQ(50, placed.bottom - placed.top);
    RECT moved = {0, 0, 60, 30};
    EXPECT_EQ(S_OK, inPlace->SetObjectRects(&moved, &moved));
    GetClientRect(window, &placed);
    // The window has no border, so its client width equals the full 60 of the new rectangle.
    EXPECT_EQ(60, placed.right);

    // Closing must destroy the window and tell the site once, after which the in-place object has
    // no window to report.
    EXPECT_EQ(S_OK, ole->Close(OLECLOSE_NOSAVE));
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(1, site.deactivations);
    EXPECT_EQ(E_FAIL, inPlace->GetWindow(&window));
    // The fixture's pointer outlives this function and the site does not, so the control has to
    // let go of the site here.
    ole->SetClientSite(nullptr);
    DestroyWindow(host);
}

// A page's script: creates the control by both ProgIDs and calls the methods it has.
TEST(ControlScript, CscriptCreatesAndCallsTheControl)
{
    // Written beside the test program, with the path quoted on the command line in case the
    // folder's name holds spaces.
    const std::wstring script = ProgramFolder() + L"control_probe.js";
    {
        // The inner block closes the file, so its text is on disk before cscript opens it.
        std::ofstream file(std::string(script.begin(), script.end()));
        file << "var a = new ActiveXObject(\"KDMUSER.ZEUKCtrl\");\n"
                "var b = new ActiveXObject(\"KDMUSER.ZEUKCtrl.1\");\n"
                "WScript.Echo(\"tries \" + a.GetTryTimes() + \" \" + b.GetTryTimes());\n"
                "var text = a.GetLastErrorString();\n"
                "WScript.Echo(\"text \" + text.length + \" \" + text.charCodeAt(0));\n"
                "WScript.Quit(42);\n";
    }
    std::string output;
    // 42 is set by the script's last statement; a script that stopped earlier on an error would
    // not reach it. The script runs in a process of its own and finds the control only through its
    // registration.
    EXPECT_EQ(42, RunProgram(L"cscript.exe //nologo \"" + script + L"\"", &output)) << output;
    EXPECT_NE(std::string::npos, output.find("tries 0 0")) << output;
    EXPECT_NE(std::string::npos, output.find("text 6 20989")) << output;  // U+51FD
    DeleteFileW(script.c_str());
}

}  // namespace
