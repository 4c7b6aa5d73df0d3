// Who may use the inspector: requests whose Host names the inspector itself, and,
// from a browser, only its own page.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string_view>

namespace gateway {

// Whether a request with this Host may be served by an inspector bound to `bound`.
bool hostAllowed(std::string_view host, const boost::asio::ip::tcp::endpoint& bound);
// Whether a request target in absolute form ("http://host/path") names an allowed host
// as the Host header must; a target in the usual form ("/path") passes.
bool authorityAllowed(std::string_view target, const boost::asio::ip::tcp::endpoint& bound);
// Whether a request with this Origin (empty: none, not from a browser page) comes from
// the inspector's own page, reached as `host`.
bool originAllowed(std::string_view origin, std::string_view host);
// Whether a browser that says where a request comes from (Sec-Fetch-Site) sent it from
// the inspector's own page or from the person at it (typed, a bookmark); absent, as
// from curl or test code, it passes.
bool fetchSiteAllowed(std::string_view site);

}  // namespace gateway
