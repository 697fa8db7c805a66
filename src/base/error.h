#pragma once
// Errors are values: an operation returns an Error (empty on success) or a Result<T>.
// The text is what gets logged or sent back, so it is built once, where the error happens.
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}

  explicit operator bool() const { return set_; }
  const std::string& text() const { return text_; }

  // "context: inner" — the wrapping form used by the signalling side.
  static Error Wrap(std::string_view context, const Error& inner) {
    return Error(std::string(context) + ": " + inner.text());
  }

 private:
  std::string text_;
  bool set_ = false;
};

template <class T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}    // NOLINT: implicit on purpose, `return value;`
  Result(Error e) : err(std::move(e)) {}  // NOLINT: implicit on purpose, `return Error(...);`

  bool ok() const { return !err; }
};

}  // namespace base
