#include "get_core.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include <glib.h>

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

std::string lower_case(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The parameters after a header value's first element ("attachment; a=b; c=\"d\""):
// names in lower case, values with a quoted string's quotes and escapes taken off.
// A value that starts with a parameter (its type left out) is read from its start.
std::vector<std::pair<std::string, std::string>> header_parameters(std::string_view v) {
  std::vector<std::pair<std::string, std::string>> out;
  const size_t first_end = v.find(';');
  size_t i = v.substr(0, first_end).find('=') != std::string_view::npos ? 0
             : first_end == std::string_view::npos                      ? v.size()
                                                                        : first_end + 1;
  while (i < v.size()) {
    const size_t name_start = i;
    while (i < v.size() && v[i] != '=' && v[i] != ';') ++i;
    const std::string name = lower_case(trim(v.substr(name_start, i - name_start)));
    std::string value;
    if (i < v.size() && v[i] == '=') {
      ++i;
      while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
      if (i < v.size() && v[i] == '"') {
        for (++i; i < v.size() && v[i] != '"'; ++i) {
          if (v[i] == '\\' && i + 1 < v.size()) ++i;
          value.push_back(v[i]);
        }
      } else {
        const size_t value_start = i;
        while (i < v.size() && v[i] != ';') ++i;
        value = std::string(trim(v.substr(value_start, i - value_start)));
      }
    }
    if (!name.empty()) out.emplace_back(name, value);
    i = v.find(';', i);
    if (i != std::string_view::npos) ++i;  // past the ';'
  }
  return out;
}

// An RFC 5987 extended value, charset'language'percent-encoded, as UTF-8; empty for
// a malformed one or another charset.
std::string extended_value(std::string_view v) {
  const size_t charset_end = v.find('\'');
  const size_t language_end =
      charset_end == std::string_view::npos ? charset_end : v.find('\'', charset_end + 1);
  if (language_end == std::string_view::npos) return "";
  const std::string charset = lower_case(v.substr(0, charset_end));
  const std::string bytes = percent_decode(v.substr(language_end + 1));
  if (charset == "utf-8") return bytes;
  if (charset != "iso-8859-1") return "";
  std::string utf8;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      utf8.push_back(c);
    } else {
      utf8.push_back(char(0xC0 | b >> 6));
      utf8.push_back(char(0x80 | (b & 0x3F)));
    }
  }
  return utf8;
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

bool check_target(const std::string& file, bool force, std::string* why) {
  if (!check_file_name(file, why)) {
    *why += "; give another FILE after the URL";
    return false;
  }
  struct stat st;
  if (lstat(file.c_str(), &st) != 0) return true;
  if (!force)
    *why = file + " already exists (the viewer would add to it); --force replaces it";
  else if (S_ISDIR(st.st_mode))
    *why = file + " is a directory";
  else
    return true;
  return false;
}

bool check_url(const std::string& url, std::string* why) {
  return parse_url(url, why) != nullptr;
}

namespace {

// The last segment of the URL's path, decoded. False, with *why set, when the URL
// has no path to take it from.
bool last_url_segment(const std::string& url, std::string* segment, std::string* why) {
  tarvel::CurlUrl handle = parse_url(url, why);
  if (!handle) return false;
  char* raw = nullptr;
  // The path as sent, still encoded: an encoded slash must not split segments.
  if (curl_url_get(handle.get(), CURLUPART_PATH, &raw, 0) != CURLUE_OK || !raw) {
    *why = "the URL has no path";
    return false;
  }
  tarvel::CurlText path(raw);
  std::string_view p(path.get());
  *segment =
      percent_decode(p.substr(p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/') + 1));
  return true;
}

}  // namespace

std::string file_name_from_url(const std::string& url, std::string* why) {
  std::string name;
  if (!last_url_segment(url, &name, why)) return "";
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

bool file_name_waits_for_response(const std::string& url) {
  std::string segment, why;
  // A URL that does not parse is refused before that, with its own message.
  return last_url_segment(url, &segment, &why) &&
         tarvel_kind_for_name(segment.c_str()) == TARVEL_KIND_NONE;
}

namespace {

// The Content-Disposition file name as the server wrote it, path and all.
std::string disposition_path(std::string_view value) {
  std::string plain, extended;
  for (const auto& [name, parameter] : header_parameters(value)) {
    if (name == "filename*" && extended.empty()) extended = extended_value(parameter);
    if (name == "filename" && plain.empty()) plain = parameter;
  }
  return extended.empty() ? plain : extended;
}

// Both separators count: a name made on another system may use either.
std::string last_path_segment(const std::string& path) {
  const size_t separator = path.find_last_of("/\\");
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

// The response chooses a path we write into: only a plain name of the current folder
// passes, and none of the names that do harm there. *why names the source and
// never quotes a name with a control character in it.
bool usable_server_name(const std::string& name, const std::string& source, std::string* why) {
  if (std::string code = control_character(name); !code.empty())
    *why = source + " holds the control character " + code;
  else if (name.empty())
    *why = source + " ends without a file name";
  else if (name == "." || name == "..")
    *why = source + " is '" + name + "'";
  // Invalid UTF-8 cannot be shown as the window's title or in messages as it is.
  else if (!g_utf8_validate(name.data(), gssize(name.size()), nullptr))
    *why = source + " is not UTF-8 text";
  // The commands that handle the file next (rm, mv, a shell's '*') would take it
  // for an option.
  else if (name[0] == '-')
    *why = source + " '" + name + "' starts with '-'";
  // A hidden file: a listing would not show what the download wrote.
  else if (name[0] == '.')
    *why = source + " '" + name + "' starts with '.'";
  // Longer than any folder takes: the viewer could not make it.
  else if (name.size() > NAME_MAX)
    *why = source + " is longer than a file name can be";
  else
    return true;
  return false;
}

}  // namespace

std::string disposition_file_name(std::string_view value) {
  return last_path_segment(disposition_path(value));
}

const char* content_type_extension(std::string_view value) {
  static const struct {
    const char* type;
    TarvelImageKind kind;
  } kTypes[] = {
      {"image/png", TARVEL_KIND_PNG},
      {"image/webp", TARVEL_KIND_WEBP},
      {"image/jpeg", TARVEL_KIND_JPEG},
      {"image/gif", TARVEL_KIND_GIF},
  };
  const std::string type = lower_case(trim(value.substr(0, value.find(';'))));
  for (const auto& t : kTypes)
    if (type == t.type) return tarvel_kind_extension(t.kind);
  return nullptr;
}

std::string file_name_from_response(const std::string& url, std::string_view disposition,
                                    std::string_view content_type, std::string* why) {
  std::string name, source;
  if (const std::string path = disposition_path(disposition); !path.empty()) {
    name = last_path_segment(path);
    source = "the response's file name";
  } else if (const char* extension = content_type_extension(content_type)) {
    std::string segment_why;
    const std::string segment = file_name_from_url(url, &segment_why);
    if (segment.empty()) {
      *why = segment_why + ", and the response gives none";
      return "";
    }
    name = segment + extension;
    source = "the name from the URL and the Content-Type";
  } else {
    *why = "neither the URL's last segment nor the response names a picture file";
    return "";
  }
  return usable_server_name(name, source, why) ? name : "";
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
