#pragma once
// The per-object borrow flag of the classes whose methods release the
// interpreter lock while they wait: a method that changes the object's
// native state takes it exclusively, an accessor takes it shared. A second
// call that finds the object taken fails at once, it never waits.
#include "spaces/common.hpp"

namespace tovrel::python {

/// > 0: shared borrows; -1: borrowed exclusively. Read and written with the
/// interpreter lock held.
struct BorrowFlag {
  int state = 0;
};

class Borrow {
 public:
  /// RuntimeError "Already borrowed" when any borrow is held.
  static Borrow exclusive(BorrowFlag& flag) {
    if (flag.state != 0) raise(PyExc_RuntimeError, "Already borrowed");
    flag.state = -1;
    return Borrow(flag);
  }
  /// RuntimeError "Already mutably borrowed" while an exclusive borrow is held.
  static Borrow shared(BorrowFlag& flag) {
    if (flag.state < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
    ++flag.state;
    return Borrow(flag);
  }
  Borrow(Borrow&& o) noexcept : flag_(o.flag_) { o.flag_ = nullptr; }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  Borrow& operator=(Borrow&&) = delete;
  /// Runs with the interpreter lock held (the borrow ends where it began).
  ~Borrow() {
    if (flag_ == nullptr) return;
    if (flag_->state < 0)
      flag_->state = 0;
    else
      --flag_->state;
  }

 private:
  explicit Borrow(BorrowFlag& flag) : flag_(&flag) {}
  BorrowFlag* flag_;
};

}  // namespace tovrel::python
