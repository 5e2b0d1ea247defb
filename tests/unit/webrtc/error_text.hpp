// The display text of the error that a reader throws, or "" when it accepts the text.
#pragma once

#include <string>

#include "core/json.hpp"

template <class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const kv::json::DecodeError& e) {
    return e.what();
  }
  return "";
}
