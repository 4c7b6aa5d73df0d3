#include "page_assets.hpp"

#include <algorithm>

namespace gateway {

const std::string_view pageSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

namespace {

std::string_view contentType(std::string_view name) {
  const struct {
    std::string_view suffix;
    std::string_view type;
  } types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
  };
  for (const auto& t : types)
    if (name.ends_with(t.suffix)) return t.type;
  return "application/octet-stream";
}

}  // namespace

bool writePageAsset(httpserver::replyWriter& w, std::string_view path) {
  if (path == "/") path = "/index.html";
  if (!path.starts_with('/')) return false;
  path.remove_prefix(1);
  const auto files = pageFiles();
  const auto file = std::find_if(files.begin(), files.end(), [&](const pageFile& f) { return f.name == path; });
  if (file == files.end()) return false;
  w.setHeader("Content-Type", contentType(file->name));
  w.setHeader("Content-Security-Policy", pageSecurityPolicy);
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setHeader("Referrer-Policy", "no-referrer");
  // A page from an older build must never outlive the binary that served it.
  w.setHeader("Cache-Control", "no-store");
  w.writeStatus(200);
  w.write(file->bytes());
  return true;
}

}  // namespace gateway
