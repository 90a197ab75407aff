// make_jpeg_bombs DIR: writes the hostile-input set (tests/jpeg_bombs.h) into DIR as
// NAME.jpg, one line "NAME WIDTH HEIGHT BYTES" per file on standard output.
#include <cstdio>
#include <string>

#include "jpeg_bombs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_jpeg_bombs DIR\n");
    return 2;
  }
  for (const jpeg_bombs::Bomb& bomb : jpeg_bombs::hostile_set()) {
    const std::string path = std::string(argv[1]) + "/" + bomb.name + ".jpg";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bomb.data.data(), 1, bomb.data.size(), f) != bomb.data.size() ||
        std::fclose(f) != 0) {
      std::perror(path.c_str());
      return 1;
    }
    std::printf("%s %d %d %zu\n", bomb.name.c_str(), bomb.width, bomb.height, bomb.data.size());
  }
  return 0;
}
