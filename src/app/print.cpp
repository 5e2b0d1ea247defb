#include "app/commands.hpp"
#include "core/log.hpp"

namespace kv::app {

// Result lines carry outside text (app names and versions from the tracker, paths): control
// characters in them are written escaped, so a line is always one line on the terminal.
void print(std::string_view line) {
  std::string s = log::escape_controls(line);
  s += '\n';
  log::print_line(s);
}

}  // namespace kv::app
