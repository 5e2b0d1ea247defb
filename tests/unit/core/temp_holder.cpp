// kv_temp_holder: the other process of the tests of the temporaries' lock, run as it is or inside a
// PID namespace of its own (unshare -p).
//
//   kv_temp_holder hold DIR   writes "held" to a temporary for DIR/000001.part (the system's own
//                             writer), prints the temporary's path, waits for a line on its
//                             standard input, then commits and prints "committed" (or the error)
//   kv_temp_holder sweep DIR  sweeps DIR for chunk temporaries and prints how many it removed
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "core/error.hpp"
#include "core/file_io.hpp"
#include "core/temp_file.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path dir = argv[2];
  if (std::strcmp(argv[1], "sweep") == 0) {
    const kv::TempFilter chunks = [](const kv::TempName& t) { return t.target.ends_with(".part"); };
    std::cout << kv::remove_stale_temps(dir, chunks).files << std::endl;
    return 0;
  }
  if (std::strcmp(argv[1], "hold") != 0) return 2;
  try {
    kv::PendingOutput out(dir, "000001.part", /*durable=*/false);
    const std::string bytes = "held";
    out.write({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    std::cout << out.temp_path().native() << std::endl;
    std::string line;
    std::getline(std::cin, line);
    out.commit(dir / "000001.part");
    std::cout << "committed" << std::endl;
    return 0;
  } catch (const kv::Error& e) {
    std::cout << "error: " << e.one_line() << std::endl;
    return 1;
  }
}
