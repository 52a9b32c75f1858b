// The parts of the WebView2 COM API that the shell uses, declared by hand from Microsoft's
// published reference (its SDK is not packaged here). A COM interface is its vtable: every
// interface below lists its methods in the documented order, each inherited interface first,
// also the ones the shell never calls (those keep loose parameter types; only their slot
// matters). Do not reorder, insert or drop a method.
#pragma once

#include <objidl.h>
#include <unknwn.h>
#include <windows.h>

#include <cstdint>

// COM interfaces have no virtual destructor: one would take a vtable slot.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace vantrelo::shell::wv2 {

// Receives the registration an add_ method makes and is handed back by value to the matching
// remove_ method. It has to stay one 64-bit integer, since its size is part of how the argument
// crosses the COM boundary.
struct Token {
  int64_t value;
};

// Passed by value, so the byte order is part of the call. A comes first: opaque red is {255, 255,
// 0, 0}, which read as a little-endian DWORD is 0x0000FFFF, whereas GDI's COLORREF for red is
// 0x000000FF; the two must be converted, not cast.
struct Color {
  BYTE A;
  BYTE R;
  BYTE G;
  BYTE B;
};

// For the context argument of AddWebResourceRequestedFilter: the filter then goes by the URI
// pattern alone, whatever kind of resource is asked for.
constexpr int kResourceContextAll = 0;

struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;

// --- Handlers (implemented by the shell) ---------------------------------------------------

struct CreateEnvironmentCompletedHandler : IUnknown {
  // Lands in vtable slot 3, after IUnknown's QueryInterface, AddRef and Release. Look at `result`
  // before `created`, which is no use after a failure; by COM's rules the pointer is lent for the
  // call, so a handler that keeps the environment takes its own reference.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* created) = 0;
};
struct CreateControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* created) = 0;
};
struct NavigationStartingEventArgs;
struct NavigationStartingEventHandler : IUnknown {
  // A navigation is stopped by put_Cancel(TRUE) on `args` before returning; these arguments offer
  // no deferral, so the decision can't be left for later.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           NavigationStartingEventArgs* args) = 0;
};
struct NewWindowRequestedEventArgs;
struct NewWindowRequestedEventHandler : IUnknown {
  // Without put_Handled(TRUE) or a view given to put_NewWindow, the web view opens a popup window
  // of its own once this has returned and no deferral is pending.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           NewWindowRequestedEventArgs* args) = 0;
};
struct WebMessageReceivedEventArgs;
struct WebMessageReceivedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           WebMessageReceivedEventArgs* args) = 0;
};
struct WebResourceRequestedEventArgs;
struct WebResourceRequestedEventHandler : IUnknown {
  // Raised only for requests that match a filter added with AddWebResourceRequestedFilter.
  // Returning without put_Response, and without a deferral, lets the request go on as usual.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           WebResourceRequestedEventArgs* args) = 0;
};

// {4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d}
constexpr GUID kIidCreateEnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// {6c4819f3-c9b7-4260-8127-c9f5bde7f68c}
constexpr GUID kIidCreateControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
// {9adbe429-f36d-432b-9ddc-f8881fbd76e3}
constexpr GUID kIidNavigationStartingEventHandler = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
// {d4c185fe-c81c-4989-97af-2d3fa7ab5651}
constexpr GUID kIidNewWindowRequestedEventHandler = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
// {57213f19-00e6-49fa-8e07-898ea01ecbd2}
constexpr GUID kIidWebMessageReceivedEventHandler = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
// {ab00b74c-15f1-4646-80e8-e76341d25d71}
constexpr GUID kIidWebResourceRequestedEventHandler = {
    0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
// {c979903e-d4ca-4228-92eb-47ee3fa96eab}
constexpr GUID kIidController2 = {
    0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
// {fdb5ab74-af33-4854-84f0-0a631deb5eba}
constexpr GUID kIidSettings3 = {
    0xfdb5ab74, 0xaf33, 0x4854, {0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba}};

// {11cb3acd-9bc8-43b8-83bf-f40753714f87}
constexpr GUID kIidSettings6 = {
    0x11cb3acd, 0x9bc8, 0x43b8, {0x83, 0xbf, 0xf4, 0x07, 0x53, 0x71, 0x4f, 0x87}};
// {9e6b0e8f-86ad-4e81-8147-a9b5edb68650}
constexpr GUID kIidSettings8 = {
    0x9e6b0e8f, 0x86ad, 0x4e81, {0x81, 0x47, 0xa9, 0xb5, 0xed, 0xb6, 0x86, 0x50}};

// --- Event arguments ------------------------------------------------------------------------

struct NavigationStartingEventArgs : IUnknown {
  // The string is allocated for the caller with CoTaskMemAlloc, as for the other LPWSTR* getters
  // here; takeCoString() in wide_text.h converts and frees it in one step.
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* userInitiated) = 0;
  // A server redirect raises the event again with the new URI, so a rule about allowed addresses
  // has to be applied on each call, not just on the first.
  virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* redirected) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RequestHeaders(void** headers) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) = 0;
};

struct NewWindowRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* newWindow) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** newWindow) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* userInitiated) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDeferral(void** deferral) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WindowFeatures(void** features) = 0;
};

struct WebMessageReceivedEventArgs : IUnknown {
  // The URI of the document that posted the message. Compare it before acting on the message if
  // the view can ever show content other than the program's own.
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  // A posted string comes out as JSON too, quotes included: "ready" arrives as seven characters
  // here and as five from TryGetWebMessageAsString.
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;
  // Fails when the page posted something other than a string, such as an object or number; check
  // the HRESULT before using `text`.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;
};

struct WebResourceRequest : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR method) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Content(IStream** content) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Content(IStream* content) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Headers(void** headers) = 0;
};

struct WebResourceResponse : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Content(IStream** content) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Content(IStream* content) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Headers(void** headers) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_StatusCode(int status) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) = 0;
};

struct WebResourceRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Request(WebResourceRequest** request) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Response(WebResourceResponse** response) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Response(WebResourceResponse* response) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDeferral(void** deferral) = 0;
  // The documented parameter is an enum; int has the same size and is passed the same way, so
  // plain int can stand for it in the vtable.
  virtual HRESULT STDMETHODCALLTYPE get_ResourceContext(int* context) = 0;
};

// --- Settings ---------------------------------------------------------------------------------

struct ICoreWebView2Settings : IUnknown {
  // After IUnknown's slots 0 to 2, each setting takes a getter and a putter, so the nth pair,
  // counted from 0, starts at 3 + 2n: get_IsScriptEnabled is 3, and get_IsBuiltInErrorPageEnabled
  // (n = 8) is 19. A dropped line would send later calls to a neighbouring method without a
  // compile error.
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* enabled) = 0;
  // Changes to settings take effect at the next navigation, so they belong before the first
  // Navigate.
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* allowed) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL allowed) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL enabled) = 0;
};

// get_Settings hands out the base interface. Each later one derives from the one before, so a
// pointer to a higher version can call all lower ones; the first slot added here is 21, right
// after the base's 3 to 20.
struct ICoreWebView2Settings2 : ICoreWebView2Settings {
  virtual HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* userAgent) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR userAgent) = 0;
};

// Obtained by QueryInterface with kIidSettings3. An older installed runtime answers E_NOINTERFACE,
// and the caller then has to do without these settings.
struct ICoreWebView2Settings3 : ICoreWebView2Settings2 {
  virtual HRESULT STDMETHODCALLTYPE get_AreBrowserAcceleratorKeysEnabled(BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL enabled) = 0;
};

// There is no IID constant for this version: its methods are reached through a pointer to
// Settings6 or Settings8, which contain it.
struct ICoreWebView2Settings4 : ICoreWebView2Settings3 {
  virtual HRESULT STDMETHODCALLTYPE get_IsPasswordAutosaveEnabled(BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsPasswordAutosaveEnabled(BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsGeneralAutofillEnabled(BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsGeneralAutofillEnabled(BOOL enabled) = 0;
};

struct ICoreWebView2Settings5 : ICoreWebView2Settings4 {
  virtual HRESULT STDMETHODCALLTYPE get_IsPinchZoomEnabled(BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsPinchZoomEnabled(BOOL enabled) = 0;
};

struct ICoreWebView2Settings6 : ICoreWebView2Settings5 {
  virtual HRESULT STDMETHODCALLTYPE get_IsSwipeNavigationEnabled(BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsSwipeNavigationEnabled(BOOL enabled) = 0;
};

// Needed for its two slots, 33 and 34: without them Settings8's methods would move from 35 and 36
// onto these.
struct ICoreWebView2Settings7 : ICoreWebView2Settings6 {
  virtual HRESULT STDMETHODCALLTYPE get_HiddenPdfToolbarItems(int* items) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_HiddenPdfToolbarItems(int items) = 0;
};

struct ICoreWebView2Settings8 : ICoreWebView2Settings7 {
  virtual HRESULT STDMETHODCALLTYPE get_IsReputationCheckingRequired(BOOL* required) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsReputationCheckingRequired(BOOL required) = 0;
};

// --- The web view, its controller and environment -------------------------------------------

struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
  // Returns as soon as the navigation is under way, so success doesn't mean the page loaded.
  // Handlers, filters and start-up scripts meant for the first page have to be in place before
  // this call.
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;
  // The web view holds a reference to the handler until it's removed or the view closes. A handler
  // that in turn holds the view makes a cycle, which keeps both alive until one of those happens.
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(NavigationStartingEventHandler* handler,
                                                           Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(Token token) = 0;
  // Handlers typed void* go unchecked by the compiler: a pointer to the wrong interface would
  // compile, and the web view would call into it as if it were the right one.
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(void* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(void* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(void* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(void* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(Token token) = 0;
  // NavigationStarting covers the main document; navigations of iframes are reported here instead,
  // so a handler for the one doesn't see the other.
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(void* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(void* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(void* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(void* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(void* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(Token token) = 0;
  // The completion handler may be null.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script,
                                                                        void* handler) = 0;
  // `id` is what the completion handler of AddScriptToExecuteOnDocumentCreated receives; with a
  // null handler there, the script can't be singled out for removal later.
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, void* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(int format, IStream* stream, void* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(WebMessageReceivedEventHandler* handler,
                                                           Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR method, LPCWSTR parameters,
                                                               void* handler) = 0;
  // The browser process holds files in the user data folder open, so the folder can't be fully
  // removed until that process has ended, which may be after the controller's Close().
  virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* id) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* can) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* can) = 0;
  virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;
  virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR event,
                                                                     void** receiver) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(NewWindowRequestedEventHandler* handler,
                                                           Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(void* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR name, void* object) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR name) = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(void* handler,
                                                                         Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* contains) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  add_WebResourceRequested(WebResourceRequestedEventHandler* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(Token token) = 0;
  // `uri` is a pattern in which * stands for any run of characters and ? for one. Filters add up,
  // and RemoveWebResourceRequestedFilter needs the same URI and context that were given here.
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int context) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR uri, int context) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(void* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(Token token) = 0;
};

struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
  // In the parent's client coordinates, as edges and not as a size: {10, 10, 810, 610} is 800 by
  // 600. The view doesn't follow the parent's size, so the host calls this when it handles
  // WM_SIZE.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(void* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(void* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(void* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(void* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(void* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;
  // For the host to call when its window moves, since the web view doesn't notice that by itself
  // and would misplace its popups and drop-down lists.
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  // Shuts the view down and ends its references to the handlers. Later calls on the controller and
  // its view fail, so this comes last, before the parent window is destroyed.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) = 0;
};

// Reached by QueryInterface with kIidController2; its methods take slots 26 and 27, after the
// controller's 3 to 25.
struct ICoreWebView2Controller2 : ICoreWebView2Controller {
  virtual HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Color* color) = 0;
  // Alpha may be 0 or 255; values in between are rejected. The colour shows where the page paints
  // no background and before the first page is drawn.
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color color) = 0;
};

struct ICoreWebView2Environment : IUnknown {
  // Returns before the controller exists; the handler is called later through the calling thread's
  // message loop, so waiting for it without pumping messages would hang.
  virtual HRESULT STDMETHODCALLTYPE
  CreateCoreWebView2Controller(HWND parent, CreateControllerCompletedHandler* handler) = 0;
  // `headers` is one string of "Name: value" lines separated by newlines. The web view reads the
  // content stream when the response is used, so its position should be at the start of the body.
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status,
                                                              LPCWSTR reason, LPCWSTR headers,
                                                              WebResourceResponse** response) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(void* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(Token token) = 0;
};

// WebView2Loader.dll's entry points.
using CreateEnvironmentWithOptions = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder, IUnknown* environmentOptions,
    CreateEnvironmentCompletedHandler* handler);
using GetAvailableBrowserVersionString = HRESULT(STDAPICALLTYPE*)(PCWSTR browserExecutableFolder,
                                                                  LPWSTR* version);

}  // namespace vantrelo::shell::wv2

#pragma GCC diagnostic pop
