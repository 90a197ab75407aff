// RAII for the C handles the programs hold: GLib memory and errors, GObject
// references and curl handles. Every handle a function releases by hand goes
// through one of these, so no file defines deleters of its own.
#pragma once

#include <memory>

#include <curl/curl.h>
#include <glib-object.h>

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

// curl handles.
using CurlEasy = Owned<CURL, curl_easy_cleanup>;
using CurlMulti = Owned<CURLM, curl_multi_cleanup>;
using CurlUrl = Owned<CURLU, curl_url_cleanup>;
using CurlText = Owned<char, curl_free>;

}  // namespace tarvel
