// The one object pattern of every class handed to the plug-in: a primary interface plus
// further faces, one shared atomic reference count, QueryInterface by the full identifier.
#pragma once
#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "tq/sevenzip/sz_abi.h"

namespace tq::sz {

namespace detail {

// True when `iid` names the interface I or one of the interfaces it derives from.
template <class I>
bool in_chain(const GUID& iid) {
  if (iid == I::iid) return true;
  if constexpr (std::is_same_v<I, IUnknown>) {
    return false;
  } else {
    return in_chain<typename I::Base>(iid);
  }
}

}  // namespace detail

// Derived: the final class (CRTP, destroyed by its own Release). Primary: the interface the
// object is passed as. Faces: further interfaces, each a table pointer of its own.
template <class Derived, class Primary, class... Faces>
class ComObject : public Primary, public Faces... {
 public:
  ComObject() = default;
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_NOINTERFACE;
    *out = nullptr;
    void* face = nullptr;
    if (detail::in_chain<Primary>(iid)) {
      face = static_cast<Primary*>(this);
    } else {
      ((face == nullptr && detail::in_chain<Faces>(iid) && (face = static_cast<Faces*>(this))), ...);
    }
    if (!face) return E_NOINTERFACE;
    AddRef();
    *out = face;
    return S_OK;
  }
  ULONG AddRef() override { return refs_.fetch_add(1) + 1; }
  ULONG Release() override {
    uint32_t left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }
  uint32_t ref_count() const { return refs_.load(); }

 protected:
  ~ComObject() = default;

 private:
  std::atomic<uint32_t> refs_{0};
};

// A held reference to a COM object: released when the holder goes away.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes a reference of its own.
  explicit Ref(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  Ref(const Ref& o) : Ref(o.p_) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { reset(); }
  // Adopts a reference the caller already owns (an out parameter of the library).
  static Ref adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out parameters: releases the current object first.
  T** out() {
    reset();
    return &p_;
  }
  void** out_void() { return reinterpret_cast<void**>(out()); }

 private:
  T* p_ = nullptr;
};

// Asks an object for interface I; empty when it has none.
template <class I>
Ref<I> query(IUnknown* object) {
  Ref<I> r;
  if (object && object->QueryInterface(I::iid, r.out_void()) != S_OK) r.reset();
  return r;
}

// The position rule shared by every stream: origin 0, 1 or 2 against `end`.
// Returns the result; `pos` changes only on success.
HRESULT seek_position(uint64_t& pos, uint64_t end, int64_t offset, uint32_t origin,
                      uint64_t* newPosition);

}  // namespace tq::sz
