// The headless tool, run as a program. Written to a regular file, it sends rows out
// as they arrive while the decoder brings each once from the top down, and decodes
// into a picture otherwise; written to a pipe, it always uses the picture. Both
// must give the same file, exit status and warnings. The input's first bytes choose
// the decoder, and a name ending in .png makes a PNG of the same picture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gif_builder.h"
#include "jpeg_bombs.h"
#include "jpeg_support.h"
#include "orientation_support.h"
#include "tarvelkind.h"

namespace {

struct ToolRun {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string output;
  std::string errors;
  long peak_kb = 0;  // the process's peak resident set
};

std::string read_fd(int fd) {
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
  return text;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Runs tarvel-decode --chunk CHUNK INPUT OUTPUT. With OUTPUT "-", the tool writes
// to /dev/stdout, a pipe that this process drains.
ToolRun decode(const std::string& input, const std::string& output, int chunk) {
  ToolRun run;
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return run;
  const std::string target = output == "-" ? "/dev/stdout" : output;
  const std::string chunk_text = std::to_string(chunk);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    execl(TARVEL_DECODE_PATH, "tarvel-decode", "--chunk", chunk_text.c_str(), input.c_str(),
          target.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  // The picture is small: its pipe drains before the errors are read.
  run.output = read_fd(out_pipe[0]);
  run.errors = read_fd(err_pipe[0]);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.peak_kb = usage.ru_maxrss;
  // Only a regular file is read back (not a device such as /dev/full).
  struct stat st;
  if (output != "-" && stat(output.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    run.output = read_file(output);
  return run;
}

class DecodeTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/tarvel-decode-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

Bytes gif_frame(int screen_w, int screen_h, int top, int frame_h, bool interlaced) {
  const int frame_w = screen_w;
  std::vector<uint8_t> pixels(size_t(frame_w) * size_t(frame_h));
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i * 7 + i / 13) % 16);
  gif_test::GifWriter gif;
  gif.screen(screen_w, screen_h, gif_test::test_palette(16), 3, 5)
      .image(0, top, frame_w, frame_h, interlaced);
  if (interlaced) {
    std::vector<uint8_t> ordered;
    for (int row : gif_test::interlace_order(frame_h))
      ordered.insert(ordered.end(), pixels.begin() + row * frame_w,
                     pixels.begin() + (row + 1) * frame_w);
    pixels = ordered;
  }
  return gif.append(gif_test::raster(pixels, 4)).trailer().out;
}

TEST_F(DecodeTool, RowsSentAsTheyArriveMakeTheSameFileAsThePicture) {
  JpegSpec progressive;
  progressive.width = 120;
  progressive.height = 90;
  progressive.progressive = true;
  JpegSpec gray;
  gray.components = 1;
  JpegSpec baseline;
  baseline.width = 120;
  baseline.height = 90;
  Bytes truncated = make_jpeg(baseline);
  truncated.resize(truncated.size() / 2);
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"baseline.jpg", make_jpeg(baseline)},
      {"progressive.jpg", make_jpeg(progressive)},
      {"gray.jpg", make_jpeg(gray)},
      // Rows stop where the data end; the rest are black.
      {"truncated.jpg", truncated},
      {"whole-frame.gif", gif_frame(40, 30, 0, 30, false)},
      // Given up at the first row, which stands for eight.
      {"interlaced.gif", gif_frame(40, 30, 0, 30, true)},
      // The background above the frame is one row standing for ten.
      {"frame-below-top.gif", gif_frame(40, 30, 10, 20, false)},
      // Given up only after the frame, at the background below it.
      {"frame-above-bottom.gif", gif_frame(40, 30, 0, 20, false)},
      // No size is ever announced.
      {"header-only.gif", Bytes{'G', 'I', 'F', '8', '9', 'a'}},
      // Too large to hold: no file at all.
      {"too-large.gif", gif_test::GifWriter()
                            .screen(65535, 65535, gif_test::test_palette(2), 0)
                            .image(0, 0, 1, 1)
                            .append(gif_test::raster({1}, 2))
                            .trailer()
                            .out},
  };
  for (const Case& c : cases) {
    const std::string input = dir_ + "/" + c.name;
    write_file(input, c.bytes);
    for (int chunk : {1, 256, 0}) {
      SCOPED_TRACE(testing::Message() << c.name << " in writes of " << chunk);
      const std::string file = dir_ + "/out.ppm";
      std::remove(file.c_str());
      const ToolRun streamed = decode(input, file, chunk);
      const ToolRun pictured = decode(input, "-", chunk);
      EXPECT_EQ(streamed.status, pictured.status);
      EXPECT_EQ(streamed.errors, pictured.errors);
      EXPECT_TRUE(streamed.output == pictured.output)
          << streamed.output.size() << " bytes against " << pictured.output.size();
      if (pictured.status == 0) {
        EXPECT_EQ(pictured.output.compare(0, 2, "P6"), 0);
      }
    }
  }
}

// A JPEG's orientation turns the picture the tool writes. A mirrored one still goes
// out row by row; the others, whose rows come bottom up or become columns, are
// made in memory: the same file either way.
TEST_F(DecodeTool, TheOrientationTurnsThePicture) {
  JpegSpec spec;
  spec.width = 40;
  spec.height = 24;
  const Bytes plain = make_jpeg(spec);
  const Reference ref = reference_decode(plain, true);
  Bytes stored;
  for (const Bytes& row : ref.rows) stored.insert(stored.end(), row.begin(), row.end());
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    const Turned want = turned(stored, spec.width, spec.height, orientation);
    const std::string header =
        "P6\n" + std::to_string(want.width) + " " + std::to_string(want.height) + "\n255\n";
    const std::string input = dir_ + "/turned.jpg";
    write_file(input, with_app1(plain, exif_block(orientation, orientation > 4)));
    const std::string file = dir_ + "/out.ppm";
    std::remove(file.c_str());
    for (const ToolRun& run : {decode(input, file, 256), decode(input, "-", 256)}) {
      ASSERT_EQ(run.status, 0) << run.errors;
      EXPECT_TRUE(run.output == header + std::string(want.rgb.begin(), want.rgb.end()));
    }
  }
}

TEST_F(DecodeTool, AFileAlreadyThereIsReplacedAndMessagesComeOnce) {
  // A damaged stream on which the library prints a message.
  const std::string input = std::string(TARVEL_TEST_DATA_DIR) + "/damaged-entropy.jpg";
  const std::string file = dir_ + "/out.ppm";
  write_file(file, Bytes(1 << 20, 0xAB));  // longer than the picture's file
  const ToolRun streamed = decode(input, file, 256);
  const ToolRun pictured = decode(input, "-", 256);
  ASSERT_EQ(streamed.status, 0);
  EXPECT_TRUE(streamed.output == pictured.output);
  EXPECT_EQ(count_of(streamed.errors, "Corrupt JPEG data"), 1) << streamed.errors;
  EXPECT_EQ(streamed.errors, pictured.errors);
}

TEST_F(DecodeTool, AFileThatCannotBeMadeOrWrittenIsAnError) {
  const std::string small = dir_ + "/frame.gif";
  write_file(small, gif_frame(40, 30, 0, 30, false));
  // Noise does not compress: its PNG outgrows any buffer, and the write fails midway.
  const std::string noise = dir_ + "/noise.jpg";
  ASSERT_EQ(std::system(("convert -size 500x500 xc: +noise Random '" + noise + "'").c_str()), 0);
  for (const char* name : {"out.ppm", "out.png"}) {
    ASSERT_EQ(symlink("/dev/full", (dir_ + "/full-" + name).c_str()), 0);
    for (const std::string& output : {dir_ + "/missing/" + name, dir_ + "/full-" + name}) {
      for (const std::string& input : {small, noise}) {
        SCOPED_TRACE(input + " into " + output);
        const ToolRun run = decode(input, output, 256);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(count_of(run.errors, "cannot write"), 1) << run.errors;
      }
    }
  }
}

// The picture of a PNG file: width, height and RGB rows, as the PPM body holds them.
std::string png_as_ppm(const std::string& file) {
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return "not a PNG";
  image.format = PNG_FORMAT_RGB;
  std::string pixels(PNG_IMAGE_SIZE(image), '\0');
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return "unreadable PNG";
  return "P6\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n" +
         pixels;
}

TEST_F(DecodeTool, APngOutputHoldsThePpmsPicture) {
  JpegSpec baseline;
  baseline.width = 61;
  baseline.height = 47;
  Bytes truncated = make_jpeg(baseline);
  truncated.resize(truncated.size() * 2 / 3);
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"baseline.jpg", make_jpeg(baseline)},               // rows as they arrive
      {"truncated.jpg", truncated},                        // black rows at the end
      {"interlaced.gif", gif_frame(40, 30, 0, 30, true)},  // through the picture
      {"frame-below-top.gif", gif_frame(40, 30, 10, 20, false)},
  };
  for (const Case& c : cases) {
    const std::string input = dir_ + "/" + c.name;
    write_file(input, c.bytes);
    const ToolRun ppm = decode(input, dir_ + "/out.ppm", 256);
    ASSERT_EQ(ppm.status, 0) << c.name;
    for (const char* name : {"out.png", "OUT.PNG"}) {
      SCOPED_TRACE(std::string(c.name) + " into " + name);
      const ToolRun png = decode(input, dir_ + "/" + name, 256);
      EXPECT_EQ(png.status, 0);
      EXPECT_EQ(png.errors, ppm.errors);
      EXPECT_EQ(png.output.compare(0, 4, "\x89PNG"), 0);
      EXPECT_TRUE(png_as_ppm(png.output) == ppm.output) << "the pictures differ";
    }
  }
}

// Each format's bytes under the name of every other kind decode as under their own
// name (the same file, or the same failure for a kind this build cannot decode),
// with one warning more that says what the data are.
TEST_F(DecodeTool, EachFormatUnderAnotherKindsNameDecodesAsUnderItsOwn) {
  const std::string source = dir_ + "/source.png";
  const std::string make = "cd '" + dir_ +
                           "' && convert -size 40x30 gradient:red-blue -alpha set " +
                           "-channel A -evaluate set 60% +channel source.png && convert source.png "
                           "-alpha off a.gif && " +
                           "convert source.png -alpha off a.jpg && cp source.png a.png && " +
                           "cwebp -quiet -lossless source.png -o a.webp";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  const TarvelImageKind kinds[] = {TARVEL_KIND_GIF, TARVEL_KIND_JPEG, TARVEL_KIND_PNG,
                                   TARVEL_KIND_WEBP};
  for (TarvelImageKind data : kinds) {
    const std::string own_name = dir_ + "/a" + tarvel_kind_extension(data);
    const std::string bytes = read_file(own_name);
    const ToolRun own = decode(own_name, dir_ + "/own.ppm", 256);
    for (TarvelImageKind name : kinds) {
      if (name == data) continue;
      const std::string other_name =
          dir_ + "/data-" + tarvel_kind_name(data) + "-named" + tarvel_kind_extension(name);
      SCOPED_TRACE(other_name);
      std::ofstream(other_name, std::ios::binary) << bytes;
      const ToolRun other = decode(other_name, dir_ + "/other.ppm", 256);
      EXPECT_EQ(other.status, own.status);
      EXPECT_TRUE(other.output == own.output) << "the pictures differ";
      std::string errors = own.errors;
      for (size_t at; (at = errors.find(own_name)) != std::string::npos;)
        errors.replace(at, own_name.size(), other_name);
      EXPECT_EQ(other.errors, std::string("\n** WARNING **: the data are ") +
                                  tarvel_kind_name(data) + ", not " + tarvel_kind_name(name) +
                                  " as the name says\n" + errors);
    }
  }
}

TEST_F(DecodeTool, WrittenOverItsOwnInputItDecodesFirst) {
  const std::string input = dir_ + "/self.gif";
  write_file(input, gif_frame(40, 30, 0, 30, false));
  const ToolRun pictured = decode(input, "-", 256);
  const ToolRun over = decode(input, input, 256);
  ASSERT_EQ(over.status, 0) << over.errors;
  EXPECT_TRUE(over.output == pictured.output);
}

TEST_F(DecodeTool, SendingRowsAsTheyArriveKeepsNoPictureInMemory) {
  JpegSpec spec;
  spec.width = 1600;
  spec.height = 1600;  // a picture of 7.5 MB
  const std::string input = dir_ + "/large.jpg";
  write_file(input, make_jpeg(spec));
  const ToolRun streamed = decode(input, dir_ + "/out.ppm", 0);
  const ToolRun pictured = decode(input, "-", 0);
  ASSERT_EQ(streamed.status, 0);
  ASSERT_TRUE(streamed.output == pictured.output);
  EXPECT_LT(streamed.peak_kb + 5000, pictured.peak_kb)
      << "peaks " << streamed.peak_kb << " and " << pictured.peak_kb << " kB";
}

// A picture turned a quarter takes each row as a column, which crosses every row of
// the picture: a few hundred bytes declaring 26000 x 26000 and turned by their Exif
// cost what the same stream unturned costs, not the 2 GB of the picture. Written
// out, the black the data never reached is not read from the picture either (the
// smaller picture keeps the file small: it is written whole all the same).
TEST_F(DecodeTool, ATurnedPictureOfNextToNoDataCostsWhatItsDataCost) {
  for (const auto& [side, output] :
       {std::pair{26000, std::string("/dev/null")}, std::pair{8000, dir_ + "/out.ppm"}}) {
    SCOPED_TRACE(testing::Message() << side << " to " << output);
    const jpeg_bombs::Stream stream = jpeg_bombs::eob_runs(side, side);
    write_file(dir_ + "/plain.jpg", stream);
    write_file(dir_ + "/turned.jpg", jpeg_bombs::with_orientation(stream, 6));
    // Only the status and the peak are kept: a child's peak counts what it shared
    // with this process when forked, so the picture read back must not stay here.
    const auto run = [&](const std::string& input) {
      const ToolRun r = decode(input, output, 256);
      EXPECT_EQ(r.status, 0) << r.errors;
      return r.peak_kb;
    };
    const long plain = run(dir_ + "/plain.jpg");
    const long turned = run(dir_ + "/turned.jpg");
    std::remove((dir_ + "/out.ppm").c_str());
    EXPECT_LT(turned, plain + 32 * 1024) << "peaks " << plain << " and " << turned << " kB";
  }
}

// A picture too large to hold ends the decoding as soon as its size is known: the
// data after the header are not decoded (where they end, the library would warn),
// and nothing is written, whether the rows would have gone to a file or a pipe.
TEST_F(DecodeTool, APictureTooLargeToHoldEndsTheDecodingAtOnce) {
  JpegSpec spec;
  spec.width = spec.height = 16;
  spec.components = 1;
  Bytes data = make_jpeg(spec);
  const size_t sof = find_marker(data, 0xC0);
  std::copy_n(std::begin({0xFF, 0xDC, 0xFF, 0xDC}), 4, data.begin() + ptrdiff_t(sof + 5));
  const std::string input = dir_ + "/huge.jpg";
  write_file(input, data);
  for (int chunk : {1, 256}) {
    for (const std::string& output : {dir_ + "/out.ppm", std::string("-")}) {
      SCOPED_TRACE(testing::Message() << output << " in writes of " << chunk);
      std::remove((dir_ + "/out.ppm").c_str());
      const ToolRun run = decode(input, output, chunk);
      EXPECT_EQ(run.status, 3);
      EXPECT_EQ(run.errors,
                "tarvel-decode: " + input + ": the picture (65500 x 65500) is too large to hold\n");
      EXPECT_EQ(run.output, "");
    }
  }
}

// A PNG of width x height, RGB, whose image data fill only its first `rows` rows (of
// a gradient; the stream stops there), interlaced or not.
Bytes png_of_few_rows(int width, int height, int rows, bool interlaced) {
  auto u32 = [](Bytes* out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(uint8_t(v >> shift));
  };
  auto chunk = [&](Bytes* out, const char* type, const Bytes& data) {
    u32(out, uint32_t(data.size()));
    const size_t start = out->size();
    out->insert(out->end(), type, type + 4);
    out->insert(out->end(), data.begin(), data.end());
    u32(out, uint32_t(crc32(0, out->data() + start, uInt(out->size() - start))));
  };
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  u32(&ihdr, uint32_t(width));
  u32(&ihdr, uint32_t(height));
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, uint8_t(interlaced ? 1 : 0)});
  chunk(&out, "IHDR", ihdr);
  Bytes raw;
  const int row_width = interlaced ? (width + 7) / 8 : width;  // the first pass's rows
  for (int y = 0; y < rows; ++y) {
    raw.push_back(0);
    for (int x = 0; x < row_width * 3; ++x) raw.push_back(uint8_t(x * 7 + y * 3));
  }
  uLongf size = compressBound(uLong(raw.size()));
  Bytes z(size);
  compress2(z.data(), &size, raw.data(), uLong(raw.size()), 9);
  z.resize(size);
  chunk(&out, "IDAT", z);
  return out;
}

// A small file declaring a large picture: the rows its data never reached are not
// written to a regular file (a hole, read back as zeros) but are to a pipe, and both
// hold the same picture; so whether the rows go out as they come (not interlaced) or
// from the picture once decoded (interlaced).
TEST_F(DecodeTool, RowsNeverReachedAreAHoleInARegularFile) {
  constexpr int kSide = 4000;  // 48 MB of picture
  for (bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "not interlaced");
    const std::string input = dir_ + "/few.png";
    write_file(input, png_of_few_rows(kSide, kSide, 40, interlaced));
    const std::string output = dir_ + "/out.ppm";
    std::remove(output.c_str());
    const ToolRun to_file = decode(input, output, 256);
    ASSERT_EQ(to_file.status, 0) << to_file.errors;
    struct stat st;
    ASSERT_EQ(stat(output.c_str(), &st), 0);
    const off_t whole =
        off_t(std::string("P6\n4000 4000\n255\n").size()) + off_t(kSide) * kSide * 3;
    EXPECT_EQ(st.st_size, whole);
    EXPECT_LT(off_t(st.st_blocks) * 512, whole / 8) << "the unwritten rows take disk space";
    const ToolRun to_pipe = decode(input, "-", 256);
    ASSERT_EQ(to_pipe.status, 0) << to_pipe.errors;
    EXPECT_TRUE(to_file.output == to_pipe.output);
  }
}

}  // namespace
