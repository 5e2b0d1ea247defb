// A fresh directory for a test's files.
//
// Tests run in PID namespaces of their own (isolate/test_isolate.cpp), where every test process has
// the same small pid, so a directory named after the pid is shared by every test that runs at the
// same time, in this build or in another one. mkdtemp's names are not.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace kvtest {

// Creates and returns a new, empty directory under the temporary directory whose name starts with
// `prefix`.
inline std::filesystem::path fresh_temp_dir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
  return tmpl;
}

}  // namespace kvtest
