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
  bool ycck = false;    // four components stored as YCCK
  bool adobe = true;    // write the Adobe marker (libjpeg's default for four components)
};

// A stream compressed from a deterministic picture (gradients and noise, so that
// the entropy-coded data is not trivial).
Bytes make_jpeg(const JpegSpec& spec);
// A stream compressed from the given samples (width * height * components).
Bytes make_jpeg_from(const JpegSpec& spec, const std::vector<uint8_t>& pixels);

// Peak signal-to-noise ratio in dB between two pictures of the same size; infinity
// when they are equal.
double psnr(const Bytes& a, const Bytes& b);

// Offset of the first marker 0xFF code at or after from; npos when none.
size_t find_marker(const Bytes& data, uint8_t code, size_t from = 0);

// What libjpeg makes of a whole buffer handed over as one block, with the same
// calls and the same suspension at the end of the data as the decoder; or, when
// `ended`, with the end-of-image marker after the data, as a file that ends gives it.
struct Reference {
  bool announced = false;
  bool fatal = false;  // the library reported a fatal error
  std::string message;
  int width = 0, height = 0, components = 0;
  bool adobe = false;       // an Adobe marker: four components are stored inverted
  int warnings = 0;         // the library's warnings: damaged or cut-short data
  std::vector<Bytes> rows;  // output rows, width * components bytes each (CMYK for four)
};
Reference reference_decode(const Bytes& data, bool ended = false);

// The image type the decoder announces for a component count.
TarvelImageType type_for_components(int components);

// The calls the decoder should make for a reference decode. Rows are cut to what
// the recording display keeps (width * bytes per pixel of the announced type);
// CMYK rows are shown in RGB: R = C * K / 255 (rounded) for inverted values, the
// same on 255 - C and 255 - K for plain ones.
std::vector<ImageCall> expected_calls(const Reference& ref);
Bytes cmyk_row_to_rgb(const Bytes& cmyk, bool inverted);

// Feeds data in writes of chunk bytes (0: one write) into decoder.
void feed(TarvelByteSink* decoder, const Bytes& data, size_t chunk);
// The same, then "close", as the viewer does at the end of its input.
void feed_and_close(TarvelByteSink* decoder, const Bytes& data, size_t chunk);
// Lets the main loop run until it has nothing left to do: the input pauses.
void pause_input();
void feed_range(TarvelByteSink* decoder, const uint8_t* data, size_t size, size_t chunk);

// A new decoder and a recording display, fed data at the given chunking and then
// closed; returns the calls. stdout_text receives what was printed on standard output, when given.
std::vector<ImageCall> decode_calls(const Bytes& data, size_t chunk,
                                    std::string* stdout_text = nullptr);

// Counts occurrences of needle in text.
int count_of(const std::string& text, const std::string& needle);
