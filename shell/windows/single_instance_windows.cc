// The lock is a named mutex of the user's session ("Local\vantrelo-<id>"): whoever creates it
// first holds it until the process ends, however it ends. The holder also owns a message-only
// window whose class is named after the id, on a thread of its own; a later launch finds that
// window and hands it the launch as one WM_COPYDATA message. The system lets a process send it
// only at its own integrity level or above, so an unelevated process cannot reach an elevated
// instance; the message is bounded and read as outside input all the same. The other way round,
// any process of the session could make the lock and such a window first: a launch goes only to
// a holder that is this program (shell/windows/instance_holder.h).
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "platform/wide_text_windows.h"
#include "shell/single_instance.h"
#include "shell/windows/install_progress.h"
#include "shell/windows/instance_holder.h"

namespace vantrelo::shell {
namespace {

constexpr size_t kMaxMessage = 64 * 1024;
// Marks our message among other WM_COPYDATA traffic ("VLCH").
constexpr ULONG_PTR kLaunchTag = 0x564c4348;
constexpr UINT kSendTimeoutMs = 2000;

std::wstring objectName(std::string_view lockId) {
  return platform::widen("vantrelo-" + std::string(lockId));
}

class PlainInstance final : public SingleInstance {
 public:
  explicit PlainInstance(Role role) : role_(role) {}
  Role role() const override { return role_; }

 private:
  Role role_;
};

// Answers TRUE to a launch that reads as one; no second-instance action is configured, so it is
// then dropped: the window is neither shown, raised nor changed. Only while the web view runtime
// is being installed, before that window exists, the installation's progress window comes to the
// front, so that the launch is not lost without a word.
LRESULT CALLBACK receive(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COPYDATA) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (data == nullptr || data->dwData != kLaunchTag || data->cbData > kMaxMessage ||
        (data->cbData > 0 && data->lpData == nullptr)) {
      return FALSE;
    }
    const std::string_view text(static_cast<const char*>(data->lpData), data->cbData);
    if (!decodeLaunch(text)) return FALSE;
    win::raiseInstallProgress();
    return TRUE;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

class ListeningInstance final : public SingleInstance {
 public:
  ListeningInstance(HANDLE mutex, std::wstring className)
      : mutex_(mutex), className_(std::move(className)) {}

  // Starts the window's thread and waits until the window exists (or could not be made).
  bool start() {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ready == nullptr) return false;
    listener_ = std::thread([this, ready] { listen(ready); });
    WaitForSingleObject(ready, INFINITE);
    CloseHandle(ready);
    return threadId_ != 0;
  }

  ~ListeningInstance() override {
    if (threadId_ != 0) PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    if (listener_.joinable()) listener_.join();
    CloseHandle(mutex_);
  }

  Role role() const override { return Role::first; }

 private:
  void listen(HANDLE ready) {
    const HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = receive;
    windowClass.hInstance = module;
    windowClass.lpszClassName = className_.c_str();
    const bool registered = RegisterClassExW(&windowClass) != 0;
    HWND window = registered ? CreateWindowExW(0, className_.c_str(), L"", 0, 0, 0, 0, 0,
                                               HWND_MESSAGE, nullptr, module, nullptr)
                             : nullptr;
    if (window != nullptr) threadId_ = GetCurrentThreadId();
    SetEvent(ready);
    if (window != nullptr) {
      MSG message;
      while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
      DestroyWindow(window);
    }
    if (registered) UnregisterClassW(className_.c_str(), module);
  }

  HANDLE mutex_;
  std::wstring className_;
  DWORD threadId_ = 0;
  std::thread listener_;
};

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::acquire(std::string_view lockId,
                                                        const ForwardedLaunch& launch) {
  const std::wstring name = objectName(lockId);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, (L"Local\\" + name).c_str());
  if (mutex == nullptr) return std::make_unique<PlainInstance>(Role::independent);
  if (GetLastError() != ERROR_ALREADY_EXISTS) {
    auto first = std::make_unique<ListeningInstance>(mutex, name);
    if (first->start()) return first;
    return std::make_unique<PlainInstance>(Role::independent);
  }
  HWND holder = FindWindowExW(HWND_MESSAGE, nullptr, name.c_str(), nullptr);
  const auto distrust =
      holder != nullptr ? win::holderDistrust(win::readHolderFacts(mutex, holder)) : std::nullopt;
  CloseHandle(mutex);
  if (holder == nullptr) return std::make_unique<PlainInstance>(Role::independent);
  if (distrust) {
    std::fprintf(stderr,
                 "shell: not handing this launch to the running instance: %s; starting "
                 "as an instance of its own\n",
                 distrust->c_str());
    return std::make_unique<PlainInstance>(Role::independent);
  }
  const std::string message = encodeLaunch(launch);
  if (message.size() > kMaxMessage) return std::make_unique<PlainInstance>(Role::independent);
  COPYDATASTRUCT data{};
  data.dwData = kLaunchTag;
  data.cbData = static_cast<DWORD>(message.size());
  data.lpData = const_cast<char*>(message.data());
  DWORD_PTR answer = FALSE;
  // This launch was the player's: the running instance may bring its window forward.
  DWORD holderPid = 0;
  if (GetWindowThreadProcessId(holder, &holderPid) != 0) AllowSetForegroundWindow(holderPid);
  // A holder that does not answer must not keep this process from going on.
  const bool sent =
      SendMessageTimeoutW(holder, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                          SMTO_ABORTIFHUNG | SMTO_BLOCK, kSendTimeoutMs, &answer) != 0;
  return std::make_unique<PlainInstance>(sent && answer == TRUE ? Role::forwarded
                                                                : Role::independent);
}

}  // namespace vantrelo::shell
