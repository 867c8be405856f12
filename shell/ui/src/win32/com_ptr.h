#pragma once
// A reference to a COM object, and COM objects made from C++ callables for the
// WebView2 handler interfaces.
#include <windows.h>
#include <unknwn.h>

#include <atomic>
#include <functional>
#include <type_traits>
#include <utility>

namespace korvel::ui::win32 {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over a reference the caller owns.
  static ComPtr adopt(T* raw) {
    ComPtr ptr;
    ptr.raw_ = raw;
    return ptr;
  }
  // Adds a reference of its own.
  static ComPtr share(T* raw) {
    if (raw) raw->AddRef();
    return adopt(raw);
  }
  ComPtr(const ComPtr& other) : raw_(other.raw_) {
    if (raw_) raw_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
  // From a reference to a derived interface or class.
  template <class U>
    requires std::is_convertible_v<U*, T*>
  ComPtr(ComPtr<U> other) : raw_(other.release()) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(raw_, other.raw_);
    return *this;
  }
  ~ComPtr() { reset(); }

  void reset() {
    if (auto* raw = std::exchange(raw_, nullptr)) raw->Release();
  }
  T* get() const { return raw_; }
  // Hands the reference over to the caller.
  T* release() { return std::exchange(raw_, nullptr); }
  T* operator->() const { return raw_; }
  explicit operator bool() const { return raw_ != nullptr; }
  // For out-parameters: releases what is held and hands out the slot.
  T** put() {
    reset();
    return &raw_;
  }

 private:
  T* raw_ = nullptr;
};

template <class Interface, class Method = decltype(&Interface::Invoke)>
class Callback;

// Implements a one-method handler interface (IUnknown + Invoke) with a
// callable taking Invoke's arguments.
template <class Interface, class... Args>
class Callback<Interface, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> final : public Interface {
 public:
  explicit Callback(std::function<HRESULT(Args...)> body) : body_(std::move(body)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == Interface::iid) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return body_ ? body_(args...) : S_OK; }

 private:
  std::atomic<ULONG> refs_{1};
  std::function<HRESULT(Args...)> body_;
};

template <class Interface, class Body>
ComPtr<Interface> make_callback(Body body) {
  return ComPtr<Interface>::adopt(new Callback<Interface>(std::move(body)));
}

}  // namespace korvel::ui::win32
