// The inspector's web page: its files, built into the program, and the replies that
// serve them.
#pragma once

#include "http/exchange.hpp"

#include <cstddef>
#include <span>
#include <string_view>

namespace gateway {

// One file of the page, as the build step took it from inspector_page/.
struct pageFile {
  std::string_view name;  // relative to inspector_page/, e.g. "page.js"
  const unsigned char* data;
  std::size_t size;

  std::string_view bytes() const noexcept { return {reinterpret_cast<const char*>(data), size}; }
};

// Every file of the page (generated at build time).
std::span<const pageFile> pageFiles();

// The policy every file of the page is served with: scripts, styles, fetches and the
// event stream from the inspector's own origin only; pictures also from data: URLs
// (the CAPTCHA pictures come as base64 inside JSON); no inline code, no eval, no frames.
extern const std::string_view pageSecurityPolicy;

// Writes the page's file at `path` ("/" is index.html) with its Content-Type, the
// security policy and no caching; false, with nothing written, when there is none.
bool writePageAsset(httpserver::replyWriter& w, std::string_view path);

}  // namespace gateway
