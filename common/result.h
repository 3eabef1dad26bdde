// A value, or why there is none: what every call that can fail gives, in
// every layer.  `Why` is the layer's reason: a text a line can carry (the
// default), or one its callers tell failures apart by (device/'s reason:
// the lookup's step, the error number, the path).  Never both a value and
// a reason: a result is made by succeeded() or failed() alone.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

template <typename T>
struct resultvalue {
  T value;
};

template <typename Why>
struct resultwhy {
  Why why;
};

template <typename T>
resultvalue<std::decay_t<T>> succeeded(T&& value) {
  return {std::forward<T>(value)};
}

template <typename Why>
resultwhy<std::decay_t<Why>> failed(Why&& why) {
  return {std::forward<Why>(why)};
}

inline resultwhy<std::string> failed(const char* why) { return {why}; }

// What a call that gives nothing but may fail gives: result<done>, made by
// succeeded() or failed(why).
struct done {};
inline resultvalue<done> succeeded() { return {}; }

template <typename T, typename Why = std::string>
struct [[nodiscard]] result {
  std::optional<T> value;
  Why why{};

  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U, T>>>
  result(resultvalue<U> made) : value(std::move(made.value)) {}
  template <typename W, typename = std::enable_if_t<std::is_convertible_v<W, Why>>>
  result(resultwhy<W> made) : why(std::move(made.why)) {}

  explicit operator bool() const { return value.has_value(); }
  const T& operator*() const& { return *value; }
  T& operator*() & { return *value; }
  T&& operator*() && { return std::move(*value); }
  const T* operator->() const { return &*value; }
  T* operator->() { return &*value; }
};
