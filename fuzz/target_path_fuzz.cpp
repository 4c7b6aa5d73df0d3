// Request targets from the network: parsing, decoding, the canonical path and the
// Location escape must never crash and must keep their promises.
#include "http/target.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  for (const std::string_view method : {"GET", "CONNECT"}) {
    const auto target = httpserver::parseTarget(method, raw);
    if (!target || target->asterisk) continue;
    const std::string canonical = httpserver::canonicalPath(target->path);
    check(httpserver::isCanonical(target->path) == (canonical == target->path));
    // Canonical: rooted, idempotent, no empty, "." or ".." segments.
    check(!canonical.empty() && canonical.front() == '/');
    check(httpserver::canonicalPath(canonical) == canonical);
    check(canonical.find("//") == std::string::npos);
    check(canonical.find("/./") == std::string::npos && canonical.find("/../") == std::string::npos);
    check(!canonical.ends_with("/.") && !canonical.ends_with("/.."));
    check(canonical.size() <= target->path.size() + 1);
    // The Location form decodes back to the canonical path and carries no byte that
    // could end a header or start a query.
    const std::string location = httpserver::escapePath(canonical);
    const auto decoded = httpserver::percentDecode(location);
    check(decoded && *decoded == canonical);
    for (const char c : location) {
      const auto b = static_cast<unsigned char>(c);
      check(b > 0x20 && b < 0x7f && c != '?' && c != '#');
    }
  }
  return 0;
}
