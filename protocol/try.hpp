// Early return on a failed Result inside the encoders (private to this folder's .cpp files).
#pragma once

#define HALVORA_CAT2(a, b) a##b
#define HALVORA_CAT(a, b) HALVORA_CAT2(a, b)
#define HALVORA_TRY_IMPL(tmp, var, expr) \
  auto tmp = (expr);                     \
  if (!tmp) return ::halvora::fail(std::move(tmp).error()); \
  auto var = std::move(*tmp)
// TRY(x, f()) declares x with the value of f() or returns its error.
#define TRY(var, expr) HALVORA_TRY_IMPL(HALVORA_CAT(try_, __LINE__), var, expr)
// CHECK(f()) returns the error of a Result<void>.
#define CHECK(expr)                                                     \
  do {                                                                  \
    if (auto _c = (expr); !_c) return ::halvora::fail(std::move(_c).error()); \
  } while (0)
