#include "app/commands.hpp"
#include "core/log.hpp"

namespace kv::app {

void print(std::string_view line) {
  std::string s(line);
  s += '\n';
  log::print_line(s);
}

}  // namespace kv::app
