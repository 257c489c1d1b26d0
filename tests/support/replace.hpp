// Puts a fake in a seam for the life of the guard, then puts back what was there.
#pragma once

#include <utility>

#include "base/seam.hpp"

namespace velmorin::test {

template <class T>
class Replace {
 public:
  Replace(Seam<T>& seam, T fake) : seam_(seam), before_(seam.replace(std::move(fake))) {}
  ~Replace() { seam_.replace(std::move(before_)); }
  Replace(const Replace&) = delete;
  Replace& operator=(const Replace&) = delete;

 private:
  Seam<T>& seam_;
  T before_;
};

}  // namespace velmorin::test
