// Small helpers for the WebView2 COM objects: an owning pointer, handler objects that call
// a C++ function, and the strings WebView2 hands out.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <functional>
#include <string>
#include <utility>

#include "core/sys.hpp"
#include "shell/win/webview2.hpp"

namespace onyx::shell::win {

// Owns one reference to a WebView2 object.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr&& o) noexcept {
    if (this != &o) {
      Reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~ComPtr() { Reset(); }

  // Takes a further reference to p.
  static ComPtr Share(T* p) {
    if (p) p->vtbl->unknown.AddRef(p);
    ComPtr c;
    c.p_ = p;
    return c;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: releases what is held and hands out the slot.
  T** Put() {
    Reset();
    return &p_;
  }
  void Reset() {
    if (T* p = std::exchange(p_, nullptr)) p->vtbl->unknown.Release(p);
  }

 private:
  T* p_ = nullptr;
};

// A handler object whose Invoke calls fn. Made with one reference, which the caller hands
// to the web view (and then releases with Release).
template <class... Args>
class Callback {
 public:
  using Iface = wv2::Handler<Args...>;
  using Fn = std::function<HRESULT(Args...)>;

  static Iface* Make(const GUID& iid, Fn fn) {
    auto* box = new Box{{&kVtbl}, 1, iid, new Fn(std::move(fn))};
    return &box->iface;
  }
  static void Release(Iface* iface) { Unref(iface); }

 private:
  // Standard layout, so the interface pointer is the box's address.
  struct Box {
    Iface iface;
    LONG refs;
    GUID iid;
    Fn* fn;
  };
  static Box* From(Iface* iface) { return reinterpret_cast<Box*>(iface); }
  static HRESULT STDMETHODCALLTYPE QueryInterface(Iface* self, REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, From(self)->iid)) {
      Ref(self);
      *out = self;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE Ref(Iface* self) {
    return static_cast<ULONG>(InterlockedIncrement(&From(self)->refs));
  }
  static ULONG STDMETHODCALLTYPE Unref(Iface* self) {
    Box* box = From(self);
    LONG left = InterlockedDecrement(&box->refs);
    if (left == 0) {
      delete box->fn;
      delete box;
    }
    return static_cast<ULONG>(left);
  }
  static HRESULT STDMETHODCALLTYPE Invoke(Iface* self, Args... args) {
    return (*From(self)->fn)(args...);
  }
  static constexpr wv2::HandlerVtbl<Iface, Args...> kVtbl = {{&QueryInterface, &Ref, &Unref},
                                                             &Invoke};
};

// Registers a handler made from fn with add (one of the web view's add_* methods).
template <class Target, class... Args, class Add>
HRESULT AddHandler(Target* target, Add add, const GUID& iid,
                   typename Callback<Args...>::Fn fn) {
  auto* handler = Callback<Args...>::Make(iid, std::move(fn));
  wv2::EventToken token{};
  HRESULT hr = add(target, handler, &token);
  Callback<Args...>::Release(handler);
  return hr;
}

// Takes a string WebView2 allocated, as UTF-8.
inline std::string TakeString(LPWSTR s) {
  if (s == nullptr) return "";
  std::string out = core::sys::Narrow(s);
  CoTaskMemFree(s);
  return out;
}

}  // namespace onyx::shell::win
