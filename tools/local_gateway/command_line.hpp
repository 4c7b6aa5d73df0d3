// The command line: where to listen, how many I/O threads, the inspector, the free
// requests and the seed. With no arguments the program runs as it always has, with
// programSettings().
#pragma once

#include "settings.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace gateway {

// The program's version, as --version prints it.
extern const std::string_view programVersion;

// An IPv4 address and port, "ADDR:PORT"; with `addressOptional` a bare "PORT" is the
// port on `defaultAddress`. nullopt, with `why` saying what is wrong, for anything
// else: a host name, an IPv6 address, a port outside 0-65535.
std::optional<boost::asio::ip::tcp::endpoint> parseIPv4Endpoint(
    std::string_view text, std::string& why, const boost::asio::ip::address_v4* defaultAddress = nullptr);

// Reads the arguments into `s`. Gives nothing when the program is to run; otherwise the
// status to exit with at once: 0 after printing --help or --version to `out`, 2 after
// writing a refusal (one line naming what is wrong, one pointing to --help) to `err`.
std::optional<int> readCommandLine(int argc, const char* const argv[], settings& s, std::ostream& out,
                                   std::ostream& err);

}  // namespace gateway
