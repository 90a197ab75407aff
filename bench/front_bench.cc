// The cost of letting the bytes choose the decoder: a file fed in 256-byte writes
// (the viewer's reads) into an in-memory picture, through the front byte sink or
// straight into the decoder of its kind. Not a test: run it under callgrind
// (bench/run_front_bench.sh) and compare the two counts.
//
//   front_bench front|direct FILE
#include <glib-object.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "tarveldecoder.h"
#include "tarvelfront.h"
#include "tarvelmemoryimage.h"

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "front") != 0 && std::strcmp(argv[1], "direct") != 0)) {
    std::fprintf(stderr, "usage: front_bench front|direct FILE\n");
    return 1;
  }
  std::ifstream in(argv[2], std::ios::binary);
  const std::vector<guchar> data((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
  const TarvelImageKind kind = tarvel_kind_for_name(argv[2]);
  TarvelMemoryImage* memory = tarvel_memory_image_new(0, 0, 0xD6D6D6);
  TarvelByteSink* sink = std::strcmp(argv[1], "front") == 0
                             ? tarvel_front_new(kind, &memory->image)
                             : tarvel_decoder_new(kind, &memory->image);
  if (sink == nullptr) {
    std::fprintf(stderr, "%s: no decoder for it\n", argv[2]);
    return 1;
  }
  for (size_t at = 0; at < data.size(); at += 256)
    tarvel_bytesink_write(sink, data.data() + at, gint(std::min<size_t>(256, data.size() - at)));
  tarvel_bytesink_close(sink);
  g_object_unref(sink);
  const bool shown = memory->announced;
  tarvel_memory_image_free(memory);
  return shown ? 0 : 1;
}
