// The WebView2 backend of the shell: a Win32 window hosting a WebView2 controller that serves the
// page from the files compiled into the program on an origin of its own, with the same page
// scripts as every backend and the navigation lock.
//
// Threads: the window, the web view and every COM object below live on the main thread, which
// runs the message loop for the whole run. The start-up hook runs on a thread of its own; page
// calls run on tasks of the bridge target's; both reach the window only through UiQueue.
// WebView2Loader.dll is loaded at run time from the program's folder; the web view runtime is
// the system's (Windows 10 and 11 carry it).
#include <windows.h>

#include <dwmapi.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/beside_program.h"
#include "shell/backend.h"
#include "shell/gesture_gate.h"
#include "shell/page_bundle.h"
#include "shell/page_files.h"
#include "shell/page_scripts.h"
#include "shell/runtime_offer.h"
#include "shell/single_instance.h"
#include "shell/webview_channel.h"
#include "shell/windows/com_handler.h"
#include "shell/windows/environment_retry.h"
#include "shell/windows/install_progress.h"
#include "shell/windows/program_folder_check.h"
#include "shell/windows/runtime_install.h"
#include "shell/windows/system_open.h"
#include "shell/windows/ui_queue.h"
#include "shell/windows/web_data_folder.h"
#include "shell/windows/webview2_api.h"
#include "shell/windows/wide_text.h"
#include "shell/windows/win_shell_ops.h"

namespace vantrelo::shell {
namespace {

using namespace wv2;
using win::fromWide;
using win::takeCoString;
using win::toWide;

constexpr wchar_t kWindowClass[] = L"VantreloShellWindow";
constexpr std::string_view kMinimumRuntime = "94.0.992.31";
// Windows 11's system backdrop attribute and its main-window (Mica) value; earlier systems
// refuse the attribute and keep the black background.
constexpr DWORD kSystemBackdropAttribute = 38;
constexpr int kMainWindowBackdrop = 2;
constexpr UINT_PTR kEnvironmentRetryTimer = 1;

template <typename T>
class Com {
 public:
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() { reset(); }
  void reset() {
    if (held_ != nullptr) held_->Release();
    held_ = nullptr;
  }
  T* get() const { return held_; }
  T* operator->() const { return held_; }
  T** out() {
    reset();
    return &held_;
  }
  explicit operator bool() const { return held_ != nullptr; }

 private:
  T* held_ = nullptr;
};

std::wstring programPath() {
  std::wstring path(32768, L'\0');
  const DWORD size = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(size < path.size() ? size : 0);
  return path;
}

std::string workingDirectory() {
  std::wstring path(32768, L'\0');
  const DWORD size = ::GetCurrentDirectoryW(static_cast<DWORD>(path.size()), path.data());
  if (size == 0 || size >= path.size()) return {};
  path.resize(size);
  return fromWide(path);
}

std::string hresultText(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(result));
  return text;
}

struct Loader {
  HMODULE library = nullptr;
  CreateEnvironmentWithOptions createEnvironment = nullptr;
  GetAvailableBrowserVersionString availableVersion = nullptr;
};

template <typename Function>
Function lookUp(HMODULE library, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(library, name)));
}

Result<Loader> loadLoader() {
  const std::wstring path = fileBesideProgram(programPath(), L"WebView2Loader.dll");
  // Only this path: the program runs elevated.
  Loader loader;
  loader.library = ::LoadLibraryExW(
      path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (loader.library == nullptr)
    return Error{"WebView2Loader.dll is missing: put it (x64) beside the program, at " +
                 fromWide(path)};
  loader.createEnvironment = lookUp<CreateEnvironmentWithOptions>(
      loader.library, "CreateCoreWebView2EnvironmentWithOptions");
  loader.availableVersion = lookUp<GetAvailableBrowserVersionString>(
      loader.library, "GetAvailableCoreWebView2BrowserVersionString");
  if (loader.createEnvironment == nullptr || loader.availableVersion == nullptr)
    return Error{fromWide(path) + " is not a WebView2 loader"};
  return loader;
}

// The installed runtime at least as new as the shell needs, or the player's answer to the offer
// to install it (shell/runtime_offer.h).
Status checkRuntime(const Loader& loader) {
  const RuntimeOfferSteps steps{[&loader] {
                                  LPWSTR found = nullptr;
                                  const HRESULT result = loader.availableVersion(nullptr, &found);
                                  return SUCCEEDED(result) ? takeCoString(found) : std::string();
                                },
                                [](const std::string& question) {
                                  return ::MessageBoxW(
                                             nullptr, toWide(question).c_str(), L"Vantrelo",
                                             MB_YESNO | MB_ICONWARNING | MB_SETFOREGROUND) == IDYES;
                                },
                                [] { return win::runWithInstallProgress(win::installRuntime); }};
  return ensureRuntime(steps, kMinimumRuntime);
}

UINT windowDpi(HWND window) {
  // GetDpiForWindow: Windows 10 1607 and later.
  using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
  static const auto getDpi =
      lookUp<GetDpiForWindowFunction>(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow");
  if (getDpi != nullptr) return getDpi(window);
  HDC screen = ::GetDC(nullptr);
  const int dpi = ::GetDeviceCaps(screen, LOGPIXELSX);
  ::ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

// Everything the window procedure and the web view's handlers share; UI thread only.
struct Shell {
  const ShellSettings* settings = nullptr;
  std::shared_ptr<BridgeTarget> target;
  HWND window = nullptr;
  std::shared_ptr<win::UiQueue> queue;
  std::shared_ptr<win::WinShellOps> ops;
  Com<ICoreWebView2Environment> environment;
  Com<ICoreWebView2Controller> controller;
  Com<ICoreWebView2> view;
  Status failure;  // why the shell could not start
  // Starts (again) the creation of the web view's environment; counts the attempts.
  std::function<HRESULT()> createEnvironment;
  int environmentAttempts = 0;
  GestureGate gestureGate;
  bool startupRun = false;

  void fail(std::string text) {
    if (!failure) failure = Error{std::move(text)};
    if (window != nullptr) ::DestroyWindow(window);
  }
  void fitView() {
    if (!controller) return;
    RECT client{};
    ::GetClientRect(window, &client);
    controller->put_Bounds(client);
  }
  void post(uint64_t seq, const std::optional<std::string>& reply) {
    if (view) view->PostWebMessageAsJson(toWide(channelReply(seq, reply)).c_str());
  }

  void startEnvironment();
  HRESULT onEnvironment(HRESULT result, ICoreWebView2Environment* created);
  HRESULT onController(HRESULT result, ICoreWebView2Controller* created);
  void configure();
  HRESULT onNavigationStarting(NavigationStartingEventArgs* args);
  HRESULT onWebMessage(WebMessageReceivedEventArgs* args);
  HRESULT onWebResource(WebResourceRequestedEventArgs* args);
};

// One attempt; a failure that the desktop's shell may get over is tried again after a pause
// (shell/windows/environment_retry.h), with the window shown and answering meanwhile.
void Shell::startEnvironment() {
  ++environmentAttempts;
  const HRESULT started = createEnvironment();
  if (FAILED(started)) onEnvironment(started, nullptr);
}

HRESULT Shell::onEnvironment(HRESULT result, ICoreWebView2Environment* created) {
  if (window == nullptr) return S_OK;  // closed meanwhile
  if (FAILED(result) || created == nullptr) {
    if (auto pause = win::environmentRetryDelay(result, environmentAttempts)) {
      std::fprintf(stderr, "shell: the web view could not start (%s); trying again in %d ms\n",
                   hresultText(result).c_str(), static_cast<int>(pause->count()));
      ::SetTimer(window, kEnvironmentRetryTimer, static_cast<UINT>(pause->count()), nullptr);
      return S_OK;
    }
    fail(win::environmentFailureText(FAILED(result) ? result : E_FAIL, environmentAttempts));
    return S_OK;
  }
  created->AddRef();
  *environment.out() = created;
  auto* handler =
      ComHandler<CreateControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>::make(
          kIidCreateControllerCompletedHandler,
          [this](HRESULT done, ICoreWebView2Controller* made) { return onController(done, made); });
  const HRESULT started = environment->CreateCoreWebView2Controller(window, handler);
  handler->Release();
  if (FAILED(started)) fail("the web view could not be made (" + hresultText(started) + ")");
  return S_OK;
}

HRESULT Shell::onController(HRESULT result, ICoreWebView2Controller* created) {
  if (window == nullptr) return S_OK;  // closed meanwhile
  if (FAILED(result) || created == nullptr) {
    fail("the web view could not be made (" + hresultText(result) + ")");
    return S_OK;
  }
  created->AddRef();
  *controller.out() = created;
  if (FAILED(controller->get_CoreWebView2(view.out())) || !view) {
    fail("the web view has no core");
    return S_OK;
  }
  configure();
  fitView();
  view->Navigate(toWide(kWebViewStartAddress).c_str());
  // The start-up hook may outlive the window (a dialog it waits for, a slow service): it holds
  // the target and the operations, which turn into no-ops once the window has gone.
  if (!startupRun) {
    startupRun = true;
    std::thread([target = target, ops = ops] { target->startup(ops.get()); }).detach();
  }
  return S_OK;
}

void Shell::configure() {
  Com<ICoreWebView2Settings> webSettings;
  if (SUCCEEDED(view->get_Settings(webSettings.out())) && webSettings) {
    webSettings->put_IsStatusBarEnabled(FALSE);
    webSettings->put_AreDevToolsEnabled(FALSE);
    webSettings->put_AreDefaultContextMenusEnabled(FALSE);
    webSettings->put_IsZoomControlEnabled(FALSE);
    webSettings->put_AreHostObjectsAllowed(FALSE);
    webSettings->put_AreDefaultScriptDialogsEnabled(TRUE);
    webSettings->put_IsWebMessageEnabled(TRUE);
    Com<ICoreWebView2Settings3> newer;
    if (SUCCEEDED(
            webSettings->QueryInterface(kIidSettings3, reinterpret_cast<void**>(newer.out()))) &&
        newer)
      newer->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    // Newer runtimes: no back and forward by swiping (pinch zoom stays), and no reputation
    // check of the page's addresses with an outside service.
    Com<ICoreWebView2Settings6> gestures;
    if (SUCCEEDED(
            webSettings->QueryInterface(kIidSettings6, reinterpret_cast<void**>(gestures.out()))) &&
        gestures)
      gestures->put_IsSwipeNavigationEnabled(FALSE);
    Com<ICoreWebView2Settings8> reputation;
    if (SUCCEEDED(webSettings->QueryInterface(kIidSettings8,
                                              reinterpret_cast<void**>(reputation.out()))) &&
        reputation)
      reputation->put_IsReputationCheckingRequired(FALSE);
  }
  // The runtime paints either opaque or fully transparent.
  Com<ICoreWebView2Controller2> painted;
  if (SUCCEEDED(
          controller->QueryInterface(kIidController2, reinterpret_cast<void**>(painted.out()))) &&
      painted) {
    const RgbaColour& colour = settings->background;
    painted->put_DefaultBackgroundColor(
        {static_cast<BYTE>(colour.alpha == 0 ? 0 : 255), static_cast<BYTE>(colour.red),
         static_cast<BYTE>(colour.green), static_cast<BYTE>(colour.blue)});
  }

  Token token{};
  auto* starting =
      ComHandler<NavigationStartingEventHandler, ICoreWebView2*,
                 NavigationStartingEventArgs*>::make(kIidNavigationStartingEventHandler,
                                                     [this](ICoreWebView2*,
                                                            NavigationStartingEventArgs* args) {
                                                       return onNavigationStarting(args);
                                                     });
  view->add_NavigationStarting(starting, &token);
  starting->Release();
  // No second window, ever; the page opens outside addresses through the runtime channel.
  auto* newWindow =
      ComHandler<NewWindowRequestedEventHandler, ICoreWebView2*,
                 NewWindowRequestedEventArgs*>::make(kIidNewWindowRequestedEventHandler,
                                                     [](ICoreWebView2*,
                                                        NewWindowRequestedEventArgs* args) {
                                                       return args->put_Handled(TRUE);
                                                     });
  view->add_NewWindowRequested(newWindow, &token);
  newWindow->Release();
  auto* message =
      ComHandler<WebMessageReceivedEventHandler, ICoreWebView2*,
                 WebMessageReceivedEventArgs*>::make(kIidWebMessageReceivedEventHandler,
                                                     [this](ICoreWebView2*,
                                                            WebMessageReceivedEventArgs* args) {
                                                       return onWebMessage(args);
                                                     });
  view->add_WebMessageReceived(message, &token);
  message->Release();
  auto* resource =
      ComHandler<WebResourceRequestedEventHandler, ICoreWebView2*,
                 WebResourceRequestedEventArgs*>::make(kIidWebResourceRequestedEventHandler,
                                                       [this](ICoreWebView2*,
                                                              WebResourceRequestedEventArgs* args) {
                                                         return onWebResource(args);
                                                       });
  view->add_WebResourceRequested(resource, &token);
  resource->Release();
  view->AddWebResourceRequestedFilter(toWide(std::string(kWebViewPageOrigin) + "/*").c_str(),
                                      kResourceContextAll);

  // One script, so that the channels exist before the page scripts take them.
  const std::string scripts =
      channelScript() + bridgeScript(target->methodNames()) +
      runtimeScript(settings->dragMarkerProperty, settings->dragMarkerValue);
  view->AddScriptToExecuteOnDocumentCreated(toWide(scripts).c_str(), nullptr);
}

HRESULT Shell::onNavigationStarting(NavigationStartingEventArgs* args) {
  LPWSTR uri = nullptr;
  args->get_Uri(&uri);
  const std::string address = takeCoString(uri);
  if (isPageAddress(pageAddressFromWebView(address))) return S_OK;
  args->put_Cancel(TRUE);
  // Only a click (or key) of the user's sends an address out; one that script started on its
  // own goes nowhere. A click handler's navigation (the Join link) counts as script's for the
  // web view, so the page's report of the click decides (shell/gesture_gate.h).
  BOOL user = FALSE;
  args->get_IsUserInitiated(&user);
  if (user || gestureGate.scriptNavigation(address, GestureGate::Clock::now())) {
    win::openWithDefaultHandler(address, "navigation");
  }
  return S_OK;
}

HRESULT Shell::onWebMessage(WebMessageReceivedEventArgs* args) {
  LPWSTR source = nullptr;
  args->get_Source(&source);
  if (!isPageAddress(pageAddressFromWebView(takeCoString(source)))) return S_OK;
  LPWSTR json = nullptr;
  if (FAILED(args->get_WebMessageAsJson(&json))) return S_OK;
  auto message = parseChannelMessage(takeCoString(json));
  if (!message) return S_OK;
  const uint64_t seq = message->seq;
  if (message->channel == kGestureChannel) {
    if (auto address = gestureGate.gesture(GestureGate::Clock::now()))
      win::openWithDefaultHandler(*address, "navigation");
    return S_OK;
  }
  if (message->channel == kBridgeChannel) {
    // The reply may come from any thread; the page is answered on this one.
    target->call(message->body, [queue = queue, this, seq](std::string reply) {
      queue->post([this, seq, reply = std::move(reply)] { post(seq, reply); });
    });
    return S_OK;
  }
  if (message->channel == kRuntimeChannel) {
    const RuntimeRequest request = parseRuntimeMessage(message->body);
    switch (request.kind) {
      case RuntimeRequest::Kind::openUrl:
        win::openWithDefaultHandler(request.url, "open-URL call");
        break;
      case RuntimeRequest::Kind::startDrag:
        // The title bar's own move loop, as if the press had been on the caption.
        ::ReleaseCapture();
        ::SendMessageW(window, WM_NCLBUTTONDOWN, HTCAPTION, 0);
        break;
      case RuntimeRequest::Kind::unknown:
        break;
    }
    post(seq, std::nullopt);
  }
  return S_OK;
}

HRESULT Shell::onWebResource(WebResourceRequestedEventArgs* args) {
  Com<WebResourceRequest> request;
  if (FAILED(args->get_Request(request.out())) || !request) return S_OK;
  LPWSTR uri = nullptr;
  LPWSTR method = nullptr;
  request->get_Uri(&uri);
  request->get_Method(&method);
  const std::string address = takeCoString(uri);
  const std::string verb = takeCoString(method);
  int status = 404;
  const wchar_t* reason = L"Not Found";
  std::string headers = "Content-Security-Policy: " + std::string(kPageContentSecurityPolicy) +
                        "\r\nCache-Control: no-store";
  Com<IStream> content;
  if (verb != "GET") {
    status = 405;
    reason = L"Method Not Allowed";
  } else if (auto file = pageFileFor(pageAddressFromWebView(address))) {
    if (auto bytes = findBundledFile(bundledPageFiles(), *file)) {
      IStream* stream = ::SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes->data()),
                                            static_cast<UINT>(bytes->size()));
      if (stream != nullptr) {
        *content.out() = stream;
        status = 200;
        reason = L"OK";
        headers = "Content-Type: " + std::string(contentTypeFor(*file)) + "\r\n" + headers;
      }
    }
  }
  Com<WebResourceResponse> response;
  if (SUCCEEDED(environment->CreateWebResourceResponse(content.get(), status, reason,
                                                       toWide(headers).c_str(), response.out())) &&
      response)
    args->put_Response(response.get());
  return S_OK;
}

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* shell = reinterpret_cast<Shell*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_NCCREATE: {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      ::SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      break;
    }
    case WM_SIZE:
      if (shell != nullptr) shell->fitView();
      return 0;
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lParam);
      ::SetWindowPos(window, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case win::kRunTasks:
      if (shell != nullptr) shell->queue->run();
      return 0;
    case WM_TIMER:
      if (wParam == kEnvironmentRetryTimer) {
        ::KillTimer(window, kEnvironmentRetryTimer);
        if (shell != nullptr && !shell->environment) shell->startEnvironment();
        return 0;
      }
      break;
    case WM_DESTROY:
      if (shell != nullptr) {
        shell->queue->close();
        shell->ops->windowClosed();
        if (shell->controller) shell->controller->Close();
        shell->view.reset();
        shell->controller.reset();
        shell->window = nullptr;
      }
      ::PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

// The system's translucent backdrop where it has one (Windows 11): the client area takes the
// frame's material and what the window and web view leave unpainted shows it. Elsewhere the
// window keeps its own (black) background.
void applyBackdrop(HWND window, const RgbaColour& colour) {
  if (colour.alpha >= 255) return;
  if (FAILED(::DwmSetWindowAttribute(window, kSystemBackdropAttribute, &kMainWindowBackdrop,
                                     sizeof kMainWindowBackdrop)))
    return;
  const MARGINS whole = {-1, -1, -1, -1};
  ::DwmExtendFrameIntoClientArea(window, &whole);
}

Result<HWND> createWindow(const ShellSettings& settings, Shell& shell, HBRUSH background) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = windowProcedure;
  windowClass.hInstance = instance;
  // The program's icon resource (id 1), in every size it holds.
  windowClass.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
  windowClass.hIconSm = static_cast<HICON>(
      ::LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, ::GetSystemMetrics(SM_CXSMICON),
                   ::GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
  windowClass.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  windowClass.hbrBackground = background;
  windowClass.lpszClassName = kWindowClass;
  if (::RegisterClassExW(&windowClass) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return Error{"cannot register the window class"};
  // Not resizable: no sizing border and no maximise button.
  DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  if (settings.resizable) style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
  if (settings.frameless) style = WS_POPUP | WS_MINIMIZEBOX;
  HWND window = ::CreateWindowExW(0, kWindowClass, toWide(settings.title).c_str(), style,
                                  CW_USEDEFAULT, CW_USEDEFAULT, settings.width, settings.height,
                                  nullptr, nullptr, instance, &shell);
  if (window == nullptr) return Error{"cannot create the window"};
  // The size is the window's outer size in logical pixels, scaled by its monitor's DPI.
  const UINT dpi = windowDpi(window);
  ::SetWindowPos(window, nullptr, 0, 0, MulDiv(settings.width, static_cast<int>(dpi), 96),
                 MulDiv(settings.height, static_cast<int>(dpi), 96),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  win::centerOnMonitor(window);
  applyBackdrop(window, settings.background);
  return window;
}

}  // namespace

Status runBackend(const ShellSettings& settings, std::shared_ptr<BridgeTarget> target) {
  if (settings.arguments.size() == 1 && settings.arguments[0] == win::kRemoveLeftWebDataArgument) {
    win::removeLeftWebDataFolders();
    return ok();
  }
  std::unique_ptr<SingleInstance> instance;
  if (!settings.instanceLockId.empty()) {
    instance =
        SingleInstance::acquire(settings.instanceLockId, {settings.arguments, workingDirectory()});
    if (instance->role() == SingleInstance::Role::forwarded) return ok();
  }

  if (auto warning = win::programFolderWarning())
    std::fprintf(stderr, "shell: %s\n", warning->c_str());

  // Before any call of the shell's or the web view's (the shell's own functions may use COM).
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) return Error{"COM: " + hresultText(com)};
  struct ComScope {
    ~ComScope() { ::CoUninitialize(); }
  } comScope;

  auto loader = loadLoader();
  if (!loader) return loader.error();
  if (auto failed = checkRuntime(*loader)) return failed;

  win::removeLeftWebDataFolders();
  auto madeFolder = win::createWebDataFolder();
  if (!madeFolder) return madeFolder.error();
  const std::wstring folder = *madeFolder;

  Shell shell;
  shell.settings = &settings;
  shell.target = std::move(target);
  HBRUSH background = ::CreateSolidBrush(
      RGB(settings.background.red, settings.background.green, settings.background.blue));
  auto window = createWindow(settings, shell, background);
  if (!window) {
    ::DeleteObject(background);
    return window.error();
  }
  shell.window = *window;
  shell.queue = std::make_shared<win::UiQueue>(shell.window);
  shell.ops = std::make_shared<win::WinShellOps>(shell.window, shell.queue);
  ::ShowWindow(shell.window, SW_SHOWNORMAL);
  ::UpdateWindow(shell.window);

  shell.createEnvironment = [&shell, &loader, &folder] {
    auto* created =
        ComHandler<CreateEnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>::make(
            kIidCreateEnvironmentCompletedHandler,
            [&shell](HRESULT result, ICoreWebView2Environment* made) {
              return shell.onEnvironment(result, made);
            });
    const HRESULT started = loader->createEnvironment(nullptr, folder.c_str(), nullptr, created);
    created->Release();
    return started;
  };
  shell.startEnvironment();

  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  shell.environment.reset();
  ::DeleteObject(background);
  // The browser processes end shortly after the controller has closed and may hold the
  // folder's files until then; a folder still held goes at the next start.
  win::removeWebDataFolder(folder, std::chrono::seconds(10));
  return shell.failure;
}

}  // namespace vantrelo::shell
