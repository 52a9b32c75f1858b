// A COM event or completion handler made from a function: the reference counting and the one
// Invoke that every WebView2 handler interface has. Called on the UI thread only.
#pragma once

#include <unknwn.h>
#include <windows.h>

#include <atomic>
#include <functional>

// COM interfaces have no virtual destructor: one would take a vtable slot.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace vantrelo::shell::wv2 {

template <typename Interface, typename... Args>
class ComHandler final : public Interface {
 public:
  using Function = std::function<HRESULT(Args...)>;

  // Made with one reference, which the caller releases after handing the handler over.
  static Interface* make(const GUID& iid, Function function) {
    return new ComHandler(iid, std::move(function));
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, iid_)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    // Nothing may leave a COM callback as an exception.
    try {
      return function_(args...);
    } catch (...) {
      return E_FAIL;
    }
  }

 private:
  ComHandler(const GUID& iid, Function function) : iid_(iid), function_(std::move(function)) {}
  virtual ~ComHandler() = default;

  GUID iid_;
  Function function_;
  std::atomic<ULONG> references_ = 1;
};

}  // namespace vantrelo::shell::wv2

#pragma GCC diagnostic pop
