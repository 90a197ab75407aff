#include "get_core.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "tarvelkind.h"
#include "tarvelrefptr.h"

const char kGetUsage[] =
    "usage: tarvel-get [--rate BYTES_PER_SECOND] [--force] [--viewer PATH] [--timeout SECONDS]"
    " URL [FILE]\n";

namespace {

// A whole decimal number within [low, high]; no sign, no suffix, no blanks.
bool parse_number(const std::string& text, long long low, long long high, long long* value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  *value = v;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first control character in text as "U+000A", or "" when there is none: C0,
// DEL, and C1 as UTF-8 writes it (0xC2 0x80 to 0xC2 0x9F; 0xC2 is never a
// continuation byte, so the pair cannot be the tail of another character).
std::string control_character(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    int code = -1;
    if (c < 0x20 || c == 0x7f)
      code = c;
    else if (c == 0xc2 && next >= 0x80 && next <= 0x9f)
      code = next;
    if (code >= 0) {
      char name[8];
      std::snprintf(name, sizeof name, "U+%04X", unsigned(code));
      return name;
    }
  }
  return "";
}

tarvel::CurlUrl parse_url(const std::string& url, std::string* why) {
  tarvel::CurlUrl handle(curl_url());
  if (!handle) {
    *why = "out of memory";
    return nullptr;
  }
  // Without a scheme the URL is guessed the way the transfer itself would guess it.
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME);
  if (rc != CURLUE_OK) {
    *why = std::string("not a usable URL: ") + curl_url_strerror(rc);
    return nullptr;
  }
  return handle;
}

}  // namespace

bool parse_get_options(int argc, char** argv, GetOptions* options, std::string* error) {
  std::vector<std::string> operands;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    // "--name value" and "--name=value" alike.
    std::string name = arg, value;
    bool has_value = false;
    if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    auto take_value = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= argc) {
        *error = name + " needs a value";
        return false;
      }
      value = argv[++i];
      return true;
    };
    if (name == "--force" && !has_value) {
      options->force = true;
    } else if ((name == "--help" || name == "-h") && !has_value) {
      options->help = true;
    } else if (name == "--rate") {
      if (!take_value()) return false;
      if (!parse_number(value, 1, 1LL << 40, &options->rate)) {
        *error = "--rate wants a whole number of bytes per second, at least 1: '" + value + "'";
        return false;
      }
    } else if (name == "--timeout") {
      if (!take_value()) return false;
      long long seconds = 0;
      if (!parse_number(value, 1, 86400, &seconds)) {
        *error = "--timeout wants a whole number of seconds from 1 to 86400: '" + value + "'";
        return false;
      }
      options->timeout = int(seconds);
    } else if (name == "--viewer") {
      if (!take_value()) return false;
      if (value.empty()) {
        *error = "--viewer wants a program";
        return false;
      }
      options->viewer = value;
    } else {
      *error = "unknown option " + arg;
      return false;
    }
  }
  if (options->help) return true;
  if (operands.empty()) {
    *error = "no URL given";
    return false;
  }
  if (operands.size() > 2) {
    *error = "too many arguments: '" + operands[2] + "'";
    return false;
  }
  options->url = operands[0];
  if (operands.size() == 2) {
    if (operands[1].empty()) {
      *error = "FILE is empty";
      return false;
    }
    options->file = operands[1];
  }
  return true;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    int high, low;
    if (text[i] == '%' && i + 2 < text.size() && (high = hex_value(text[i + 1])) >= 0 &&
        (low = hex_value(text[i + 2])) >= 0) {
      out.push_back(char(high << 4 | low));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool check_url(const std::string& url, std::string* why) {
  return parse_url(url, why) != nullptr;
}

std::string file_name_from_url(const std::string& url, std::string* why) {
  tarvel::CurlUrl handle = parse_url(url, why);
  if (!handle) return "";
  char* raw = nullptr;
  // The path as sent, still encoded: an encoded slash must not split segments.
  if (curl_url_get(handle.get(), CURLUPART_PATH, &raw, 0) != CURLUE_OK || !raw) {
    *why = "the URL has no path";
    return "";
  }
  tarvel::CurlText path(raw);
  std::string_view p(path.get());
  std::string segment(p.substr(p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/') + 1));
  std::string name = percent_decode(segment);
  // Control characters first: the messages after this one quote the name.
  if (name.empty())
    *why = "the URL's path ends without a file name";
  else if (std::string code = control_character(name); !code.empty())
    *why = "the URL's file name holds the control character " + code;
  else if (name == "." || name == "..")
    *why = "the URL's path ends in '" + name + "'";
  else if (name.find('/') != std::string::npos)
    *why = "the URL's file name '" + name + "' holds a slash";
  else
    return name;
  return "";
}

bool check_file_name(const std::string& file, std::string* why) {
  if (std::string code = control_character(file); !code.empty()) {
    *why = "FILE holds the control character " + code;
    return false;
  }
  if (tarvel_kind_for_name(file.c_str()) == TARVEL_KIND_NONE) {
    *why = file + ": the viewer shows only files named " + tarvel_kind_patterns();
    return false;
  }
  return true;
}

void ByteChecksum::add(const char* data, size_t size) {
  uint64_t value = value_;
  for (size_t i = 0; i < size; ++i) {
    value ^= static_cast<unsigned char>(data[i]);
    value *= 0x100000001b3;
  }
  value_ = value;
}

bool file_holds(const std::string& path, long long size, uint64_t checksum, std::string* why) {
  // Not blocking: a FIFO in the file's place must not hang the check.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = std::string("not saved: ") + std::strerror(errno);
    return false;
  }
  auto check = [&]() -> bool {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      *why = "not saved: not a regular file";
      return false;
    }
    ByteChecksum saved;
    long long total = 0;
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *why = std::string("cannot read it back: ") + std::strerror(errno);
        return false;
      }
      if (n == 0) break;
      saved.add(buffer, size_t(n));
      total += n;
    }
    if (total != size) {
      *why = "not saved whole: it holds " + std::to_string(total) + " bytes, not the " +
             std::to_string(size) + " downloaded";
      return false;
    }
    if (saved.value() != checksum) {
      *why = "not saved whole: its " + std::to_string(total) +
             " bytes differ from the ones downloaded";
      return false;
    }
    return true;
  };
  const bool holds = check();
  close(fd);
  return holds;
}

std::string format_size(long long bytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = double(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

std::string format_progress(long long bytes, long long total, double seconds) {
  std::string line = format_size(bytes);
  if (total >= 0) {
    line += " of " + format_size(total);
    // An empty file is whole at once; a server may also send more than it announced.
    long long percent = total == 0 ? 100 : bytes * 100 / total;
    line += " (" + std::to_string(percent) + "%)";
  }
  long long rate = seconds > 0 ? (long long)(double(bytes) / seconds) : 0;
  line += ", " + format_size(rate) + "/s";
  return line;
}
