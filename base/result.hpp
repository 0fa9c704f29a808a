// Errors as values: a small stand-in for std::expected until the toolchain has C++23.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace halvora {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

inline Unexpected<std::string> fail(const char* text) { return {std::string(text)}; }

// A value of T or an error of E (by default a user-facing sentence).
template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  // Two overloads rather than one by value: a value is moved into place once, not twice.
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Success without a value.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class G>
  Result(Unexpected<G> u) : err_(E(std::move(u.error))), has_err_(true) {}

  bool ok() const { return !has_err_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& { assert(!ok()); return err_; }
  E&& error() && { assert(!ok()); return std::move(err_); }

 private:
  E err_{};
  bool has_err_ = false;
};

using Status = Result<void>;

}  // namespace halvora
