// The error type of the whole system: a chain of messages, outermost first.
//
// An error starts as one message (the innermost cause). Each step that adds context pushes a new
// outermost message in front. The display text is the outermost message alone; the one-line form
// joins the chain with ": "; the multi-line form is the exit report's ("Caused by:" and the causes).
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kv {

class Error : public std::exception {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // An error whose outermost message is `context` and whose causes are `cause`'s chain.
  Error(std::string context, const Error& cause) {
    chain_.reserve(cause.chain_.size() + 1);
    chain_.push_back(std::move(context));
    chain_.insert(chain_.end(), cause.chain_.begin(), cause.chain_.end());
  }

  // Returns this error with `message` as the new outermost message.
  Error context(std::string message) const& { return Error(std::move(message), *this); }
  Error context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }

  // Messages, outermost first; never empty.
  const std::vector<std::string>& chain() const noexcept { return chain_; }
  // The display text: the outermost message only.
  const std::string& message() const noexcept { return chain_.front(); }
  // The whole chain on one line, joined by ": ".
  std::string one_line() const;
  // The exit report's form: the message, then a blank line, "Caused by:" and the causes.
  std::string multi_line() const;

  const char* what() const noexcept override { return chain_.front().c_str(); }

 private:
  std::vector<std::string> chain_;
};

// The display text of an operating-system error: its description and "(os error N)".
std::string os_error_text(const std::error_code& ec);
// An error made of an operating-system error code, with no context.
Error io_error(const std::error_code& ec);
// An error for a failed file-system call (the error code's text, no path: context adds the path).
Error fs_error(const std::filesystem::filesystem_error& e);

// Any exception in flight turned into an Error (Error itself passes unchanged).
Error to_error(std::exception_ptr ep);

// Runs `f`; when it throws, throws the error with `message` added as its outermost context.
template <class F>
decltype(auto) with_context(std::string message, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    throw to_error(std::current_exception()).context(std::move(message));
  }
}

}  // namespace kv
