/*
 * Renders an Error's message chain as one line or as the multi-line exit report, and turns
 * operating-system codes and any exception into an Error. Codes of the generic and system
 * categories take their text from os_error::text, and other codes take their own message.
 */
#include "core/error.hpp"

#include "os_error/os_error.hpp"

namespace kv {

namespace {

// Appends `text`, continuing each further line with `indent`.
void append_indented(std::string& out, const std::string& text, std::string_view indent) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent);
  }
}

}  // namespace

std::string Error::one_line() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

std::string Error::multi_line() const {
  std::string out = chain_.front();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  // With exactly two messages, the single cause stands unnumbered and is indented four spaces.
  if (chain_.size() == 2) {
    out += "\n    ";
    append_indented(out, chain_[1], "    ");
    return out;
  }
  // With three or more messages, causes are numbered from 0, right-aligned in five columns and
  // followed by ": ". Cause 0 therefore starts as "    0: ", and continuation lines are indented
  // seven spaces to line up under its text.
  for (size_t i = 1; i < chain_.size(); ++i) {
    std::string num = std::to_string(i - 1);
    out += '\n';
    if (num.size() < 5) out.append(5 - num.size(), ' ');
    out += num;
    out += ": ";
    append_indented(out, chain_[i], "       ");
  }
  return out;
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return os_error::text(ec.value());
  }
  return ec.message();
}

Error io_error(const std::error_code& ec) {
  return Error(os_error_text(ec));
}

Error fs_error(const std::filesystem::filesystem_error& e) {
  return io_error(e.code());
}

Error to_error(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const Error& e) {
    return e;
  } catch (const std::filesystem::filesystem_error& e) {
    return fs_error(e);
  } catch (const std::system_error& e) {
    return io_error(e.code());
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown error");
  }
}

}  // namespace kv
