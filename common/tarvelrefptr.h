// RAII for the C handles the programs hold: GLib memory and errors, GObject
// references, main-loop source tags, libjpeg decompressors and curl handles. Every
// handle released by hand elsewhere goes through one of these, so no file defines
// deleters of its own.
#pragma once

#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <memory>
#include <utility>

#include <curl/curl.h>
#include <glib-object.h>
#include <jpeglib.h>

namespace tarvel {

// A deleter that hands the pointer to a C release function.
template <auto Release>
struct Releaser {
  template <typename T>
  void operator()(T* handle) const noexcept {
    Release(handle);
  }
};

// A pointer owned through its C release function.
template <typename T, auto Release>
using Owned = std::unique_ptr<T, Releaser<Release>>;

// GLib memory and errors.
template <typename T = char>
using GMemory = Owned<T, g_free>;
using GErrorPtr = Owned<GError, g_error_free>;

// A GObject reference (sinks nothing: wrap what you own).
template <typename T>
using RefPtr = Owned<T, g_object_unref>;

// A main-loop source, removed when the tag goes out of scope.
class SourceTag {
 public:
  SourceTag() = default;
  explicit SourceTag(guint tag) : tag_(tag) {}
  SourceTag(SourceTag&& other) noexcept : tag_(std::exchange(other.tag_, 0)) {}
  SourceTag& operator=(SourceTag&& other) noexcept {
    reset(std::exchange(other.tag_, 0));
    return *this;
  }
  ~SourceTag() { reset(); }

  guint get() const { return tag_; }
  explicit operator bool() const { return tag_ != 0; }
  // Removes the current source, if any, and takes charge of tag.
  void reset(guint tag = 0) {
    if (tag_ != 0) g_source_remove(tag_);
    tag_ = tag;
  }
  // The source removed itself (its callback returned G_SOURCE_REMOVE).
  void forget() { tag_ = 0; }

 private:
  guint tag_ = 0;
};

// A libjpeg decompressor made on the heap: destroyed, then freed.
struct JpegDecompressRelease {
  void operator()(jpeg_decompress_struct* d) const noexcept {
    jpeg_destroy_decompress(d);
    delete d;
  }
};
using JpegDecompress = std::unique_ptr<jpeg_decompress_struct, JpegDecompressRelease>;

// curl handles.
using CurlEasy = Owned<CURL, curl_easy_cleanup>;
using CurlMulti = Owned<CURLM, curl_multi_cleanup>;
using CurlUrl = Owned<CURLU, curl_url_cleanup>;
using CurlText = Owned<char, curl_free>;

}  // namespace tarvel
