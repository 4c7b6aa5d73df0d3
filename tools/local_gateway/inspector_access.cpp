#include "inspector_access.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

namespace gateway {
namespace {

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A Host header's name and port ("[::1]:8081" → "[::1]", "8081"); the port is empty
// when none is given.
std::pair<std::string_view, std::string_view> splitHost(std::string_view host) {
  const std::size_t close = host.rfind(']');
  const std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) return {host, {}};
  return {host.substr(0, colon), host.substr(colon + 1)};
}

bool isIPLiteral(std::string_view name) {
  boost::system::error_code ec;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    boost::asio::ip::make_address_v6(std::string(name.substr(1, name.size() - 2)), ec);
  } else {
    boost::asio::ip::make_address_v4(std::string(name), ec);
  }
  return !ec;
}

}  // namespace

// A page elsewhere can make the browser send requests here in two ways. With DNS
// rebinding its own host name comes to resolve to this address, and its scripts read
// the replies as same-origin: refused by the Host check, since such a request names the
// page's host, never an IP literal or localhost. Without rebinding the request is
// cross-origin: the browser lets the page read no reply (no CORS headers are ever sent),
// but a request still takes the inspector's time and, for the event stream, one of its
// few places. Every request a page elsewhere makes carries its Origin (fetch, XHR,
// EventSource, forms) or at least Sec-Fetch-Site (an <img> or <script> of an API path),
// and both checks refuse it. Bound to 0.0.0.0 (in a container, published on some port of the host's
// loopback), the inspector cannot know the address and port it is reached by, so any
// IP literal or localhost with any port passes there: a name that rebinding can use
// still never does.
bool hostAllowed(std::string_view host, const boost::asio::ip::tcp::endpoint& bound) {
  if (host.empty()) return false;
  const auto [name, port] = splitHost(host);
  const bool localhost = equalIgnoringCase(name, "localhost");
  if (bound.address().is_unspecified()) return localhost || isIPLiteral(name);
  const std::string boundPort = std::to_string(bound.port());
  if (port != boundPort && !(port.empty() && bound.port() == 80)) return false;
  return localhost || name == bound.address().to_string();
}

bool authorityAllowed(std::string_view target, const boost::asio::ip::tcp::endpoint& bound) {
  if (target.empty() || target.front() == '/') return true;
  constexpr std::string_view scheme = "http://";
  if (target.size() < scheme.size() || !equalIgnoringCase(target.substr(0, scheme.size()), scheme)) return false;
  const std::string_view rest = target.substr(scheme.size());
  return hostAllowed(rest.substr(0, rest.find_first_of("/?")), bound);
}

bool fetchSiteAllowed(std::string_view site) {
  return site.empty() || equalIgnoringCase(site, "same-origin") || equalIgnoringCase(site, "none");
}

bool originAllowed(std::string_view origin, std::string_view host) {
  if (origin.empty()) return true;  // not from a browser page: curl, test code
  constexpr std::string_view scheme = "http://";
  return origin.size() > scheme.size() && equalIgnoringCase(origin.substr(0, scheme.size()), scheme) &&
         equalIgnoringCase(origin.substr(scheme.size()), host);
}

}  // namespace gateway
