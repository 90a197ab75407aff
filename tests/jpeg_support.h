// Helpers for the JPEG decoder tests: streams made with libjpeg's compressor, the
// library's own decode of a whole buffer as the reference, and feeding a decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "recording_image.h"
#include "tarveljpeg.h"

using Bytes = std::vector<uint8_t>;

struct JpegSpec {
  int width = 32;
  int height = 24;
  int components = 3;  // 1 gray, 3 RGB, 4 CMYK
  int quality = 75;
  bool progressive = false;
  bool arithmetic = false;
  bool optimize = false;
  int restart_interval = 0;  // in MCUs
  int h_sampling = 2;        // of the first component (3 components only)
  int v_sampling = 2;
  int app1_length = 0;  // bytes of an APP1 segment's data written after the header
};

// A stream compressed from a deterministic picture (gradients and noise, so that
// the entropy-coded data is not trivial).
Bytes make_jpeg(const JpegSpec& spec);

// Offset of the first marker 0xFF code at or after from; npos when none.
size_t find_marker(const Bytes& data, uint8_t code, size_t from = 0);

// What libjpeg makes of a whole buffer handed over as one block, with the same
// calls and the same suspension at the end of the data as the decoder.
struct Reference {
  bool announced = false;
  bool fatal = false;  // the library reported a fatal error
  std::string message;
  int width = 0, height = 0, components = 0;
  std::vector<Bytes> rows;  // output rows, width * components bytes each
};
Reference reference_decode(const Bytes& data);

// The image type the decoder announces for a component count.
TarvelImageType type_for_components(int components);

// The calls the decoder should make for a reference decode. Rows are cut to what
// the recording display keeps (width * bytes per pixel of the announced type).
std::vector<ImageCall> expected_calls(const Reference& ref);

// Feeds data in writes of chunk bytes (0: one write) into decoder.
void feed(TarvelByteSink* decoder, const Bytes& data, size_t chunk);
void feed_range(TarvelByteSink* decoder, const uint8_t* data, size_t size, size_t chunk);

// A new decoder and a recording display, fed data at the given chunking; returns
// the calls. stdout_text receives what was printed on standard output, when given.
std::vector<ImageCall> decode_calls(const Bytes& data, size_t chunk,
                                    std::string* stdout_text = nullptr);

// Counts occurrences of needle in text.
int count_of(const std::string& text, const std::string& needle);
