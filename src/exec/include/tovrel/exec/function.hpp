/*
 * Wraps a callable behind a table of three functions (call, move, destroy) picked for its type at
 * construction. buf_ holds either the callable itself or a pointer to it on the heap, and only the
 * table knows which. A null vt_ means empty, and buf_ is then never read. Moving transfers the
 * content and empties the source, so one object at a time is responsible for destroying it.
 */
#pragma once
// A move-only type-erased callable with inline storage for small captures, so
// that posting a job or parking a callback rarely allocates.

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace tovrel::exec {

template <class Sig>
class UniqueFunction;

template <class R, class... A>
class UniqueFunction<R(A...)> {
 public:
  // Captures up to this size (and nothrow-movable) are stored inline.
  static constexpr std::size_t kInlineSize = 6 * sizeof(void*);

  UniqueFunction() noexcept = default;
  UniqueFunction(std::nullptr_t) noexcept {}

  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, UniqueFunction> &&
                                     std::is_invocable_r_v<R, D&, A...>>>
  UniqueFunction(F&& f) {  // NOLINT(google-explicit-constructor)
    // A null function or member pointer yields an empty wrapper. Other callables with an empty
    // state, such as std::function, are not tested and make this one non-empty.
    if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D>) {
      if (f == nullptr) return;
    }
    if constexpr (fits_inline<D>()) {
      ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
      vt_ = &inline_vtable<D>;
    } else {
      *reinterpret_cast<D**>(buf_) = new D(std::forward<F>(f));
      vt_ = &heap_vtable<D>;
    }
  }

  UniqueFunction(UniqueFunction&& o) noexcept : vt_(o.vt_) {
    if (vt_) {
      vt_->move(buf_, o.buf_);
      // The table's move has already ended the source's hold on the content, so clearing the
      // pointer without destroy avoids a double destruction.
      o.vt_ = nullptr;
    }
  }

  UniqueFunction& operator=(UniqueFunction&& o) noexcept {
    if (this != &o) {
      reset();
      if (o.vt_) {
        o.vt_->move(buf_, o.buf_);
        vt_ = o.vt_;
        o.vt_ = nullptr;
      }
    }
    return *this;
  }

  UniqueFunction& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  UniqueFunction(const UniqueFunction&) = delete;
  UniqueFunction& operator=(const UniqueFunction&) = delete;

  ~UniqueFunction() { reset(); }

  explicit operator bool() const noexcept { return vt_ != nullptr; }

  // Must not be called while empty, since vt_ is dereferenced unchecked.
  R operator()(A... args) { return vt_->call(buf_, std::forward<A>(args)...); }

  void reset() noexcept {
    if (vt_) {
      auto* vt = vt_;
      // Cleared before destroy, so code reached from the callable's destructor sees an empty
      // wrapper and can't destroy it again.
      vt_ = nullptr;
      vt->destroy(buf_);
    }
  }

 private:
  struct VTable {
    R (*call)(void*, A&&...);
    void (*move)(void* dst, void* src) noexcept;
    void (*destroy)(void*) noexcept;
  };

  template <class D>
  static constexpr bool fits_inline() {
    // With 8-byte pointers the limit is 48 bytes. The nothrow move is required because the
    // wrapper's own moves are noexcept.
    return sizeof(D) <= kInlineSize && alignof(D) <= alignof(std::max_align_t) &&
           std::is_nothrow_move_constructible_v<D>;
  }

  template <class D>
  static constexpr VTable inline_vtable = {
      [](void* p, A&&... a) -> R {
        return std::invoke(*std::launder(static_cast<D*>(p)), std::forward<A>(a)...);
      },
      [](void* dst, void* src) noexcept {
        D* s = std::launder(static_cast<D*>(src));
        ::new (dst) D(std::move(*s));
        s->~D();
      },
      [](void* p) noexcept { std::launder(static_cast<D*>(p))->~D(); },
  };

  // Moving copies just the pointer, so the callable keeps its address and needn't have a nothrow
  // move.
  template <class D>
  static constexpr VTable heap_vtable = {
      [](void* p, A&&... a) -> R {
        return std::invoke(**static_cast<D**>(p), std::forward<A>(a)...);
      },
      [](void* dst, void* src) noexcept { *static_cast<D**>(dst) = *static_cast<D**>(src); },
      [](void* p) noexcept { delete *static_cast<D**>(p); },
  };

  alignas(std::max_align_t) unsigned char buf_[kInlineSize];
  const VTable* vt_ = nullptr;
};

// A unit of work posted to a pool or a timer.
using Job = UniqueFunction<void()>;

}  // namespace tovrel::exec
