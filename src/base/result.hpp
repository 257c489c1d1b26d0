// Errors are values: a message with a chain of context phrases, outermost last added.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmorin {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps the error in a phrase saying what was being done ("putting the dictation on the
  // clipboard"); the phrase becomes the outermost message.
  Error& context(std::string phrase) & {
    chain_.push_back(std::move(phrase));
    return *this;
  }
  Error&& context(std::string phrase) && {
    chain_.push_back(std::move(phrase));
    return std::move(*this);
  }

  // What pages and the bar show.
  const std::string& message() const { return chain_.back(); }
  // The innermost cause, as first made.
  const std::string& root() const { return chain_.front(); }
  // What logs print: outermost first, joined by ": ".
  std::string chain() const {
    std::string out;
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
      if (!out.empty()) out += ": ";
      out += *it;
    }
    return out;
  }
  // Innermost first.
  const std::vector<std::string>& phrases() const { return chain_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T take() { return std::get<0>(std::move(v_)); }
  T value_or(T fallback) && { return ok() ? take() : std::move(fallback); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  Result&& context(std::string phrase) && {
    if (!ok()) std::get<1>(v_).context(std::move(phrase));
    return std::move(*this);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  void take() {}

  const Error& error() const& { assert(failed_); return error_; }
  Error&& error() && { assert(failed_); return std::move(error_); }

  Result&& context(std::string phrase) && {
    if (failed_) error_.context(std::move(phrase));
    return std::move(*this);
  }

 private:
  Error error_{""};
  bool failed_ = false;
};

inline Result<void> ok() { return {}; }

}  // namespace velmorin

// Unwraps a Result or returns its error from the enclosing function (GNU statement expression,
// which g++ and clang both have). VTRY_CTX adds a context phrase on the way out.
#define VTRY(expr)                                                            \
  __extension__({                                                                        \
    auto velmorin_try_r_ = (expr);                                            \
    if (!velmorin_try_r_.ok()) return std::move(velmorin_try_r_).error();     \
    velmorin_try_r_.take();                                                   \
  })
#define VTRY_CTX(expr, phrase)                                                \
  __extension__({                                                                        \
    auto velmorin_try_r_ = (expr);                                            \
    if (!velmorin_try_r_.ok())                                                \
      return std::move(velmorin_try_r_).error().context(phrase);              \
    velmorin_try_r_.take();                                                   \
  })
// The same for coroutines, for results that were not awaited: with g++ 12 no `co_await` may sit
// inside the statement expression, and one over an awaited result draws a false warning about
// the coroutine frame. An awaited result is checked with VCO_CHECK (co_result.hpp).
#define VCO_TRY(expr)                                                         \
  __extension__({                                                                        \
    auto velmorin_try_r_ = (expr);                                            \
    if (!velmorin_try_r_.ok()) co_return std::move(velmorin_try_r_).error();  \
    velmorin_try_r_.take();                                                   \
  })
#define VCO_TRY_CTX(expr, phrase)                                             \
  __extension__({                                                                        \
    auto velmorin_try_r_ = (expr);                                            \
    if (!velmorin_try_r_.ok())                                                \
      co_return std::move(velmorin_try_r_).error().context(phrase);           \
    velmorin_try_r_.take();                                                   \
  })
