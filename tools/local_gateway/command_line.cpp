#include "command_line.hpp"

#include "text/whole_number.hpp"

#include <CLI/CLI.hpp>

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <limits>
#include <ostream>

namespace gateway {

const std::string_view programVersion = LG_VERSION;

namespace {

using text::wholeNumber;

constexpr unsigned maxThreads = 1024;
constexpr std::uint64_t maxSeed = std::numeric_limits<std::uint64_t>::max();

// A CLI11 check from a parser that explains its refusals.
template <class parse>
std::function<std::string(const std::string&)> checkedBy(parse p) {
  return [p](const std::string& value) {
    std::string why;
    p(value, why);
    return why;
  };
}

}  // namespace

std::optional<boost::asio::ip::tcp::endpoint> parseIPv4Endpoint(std::string_view text, std::string& why,
                                                                 const boost::asio::ip::address_v4* defaultAddress) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos && defaultAddress == nullptr) {
    why = "'" + std::string(text) + "' is not ADDR:PORT (an IPv4 address and a port, such as 127.0.0.1:8080)";
    return {};
  }
  const std::string_view portText = colon == std::string_view::npos ? text : text.substr(colon + 1);
  const auto port = wholeNumber(portText, 0, 65535);
  if (!port) {
    why = "'" + std::string(portText) + "' is not a port (a whole number from 0 to 65535)";
    return {};
  }
  boost::asio::ip::address_v4 address = defaultAddress != nullptr ? *defaultAddress : boost::asio::ip::address_v4();
  if (colon != std::string_view::npos) {
    boost::system::error_code ec;
    address = boost::asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
    if (ec) {
      why = "'" + std::string(text.substr(0, colon)) + "' is not an IPv4 address (such as 127.0.0.1 or 0.0.0.0)";
      return {};
    }
  }
  return boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(*port));
}

std::optional<int> readCommandLine(int argc, const char* const argv[], settings& s, std::ostream& out,
                                   std::ostream& err) {
  CLI::App cli{"A stand-in for the VPN gateway API on a developer's machine. With no options it listens on\n"
               "0.0.0.0:8080.\n",
               "local_gateway"};
  cli.set_help_flag("-h,--help", "Print this help and exit");

  std::string listen;
  cli.add_option("--listen", listen, "Address and port of the gateway (default 0.0.0.0:8080; port 0 takes a free one)")
      ->type_name("ADDR:PORT")
      ->check(checkedBy([](const std::string& v, std::string& why) { parseIPv4Endpoint(v, why); }));
  std::string inspect;
  auto* inspectOption =
      cli.add_option("--inspect", inspect,
                     "Turn the inspector on at [ADDR:]PORT (ADDR defaults to 127.0.0.1; port 0 takes a free one)")
          ->type_name("[ADDR:]PORT")
          ->check(checkedBy([](const std::string& v, std::string& why) {
            const auto loopback = boost::asio::ip::address_v4::loopback();
            parseIPv4Endpoint(v, why, &loopback);
          }));
  std::string journal;
  cli.add_option("--journal", journal,
                 "Exchanges the inspector's journal keeps (default " + std::to_string(defaultJournalExchanges) + ")")
      ->type_name("N")
      ->needs(inspectOption)
      ->check(checkedBy([](const std::string& v, std::string& why) {
        if (!wholeNumber(v, 1, maxJournalExchanges))
          why = "'" + v + "' is not a whole number from 1 to " + std::to_string(maxJournalExchanges);
      }));
  std::string har;
  cli.add_option("--har", har, "When stopped by SIGTERM or SIGINT, write the inspector's journal to PATH as HAR")
      ->type_name("PATH")
      ->needs(inspectOption)
      ->check(checkedBy([](const std::string& v, std::string& why) {
        if (v.empty()) why = "the HAR's path is empty";
      }));
  std::string threads;
  cli.add_option("--threads", threads, "I/O threads (default: one per CPU the process may use)")
      ->type_name("N")
      ->check(checkedBy([](const std::string& v, std::string& why) {
        if (!wholeNumber(v, 1, maxThreads)) why = "'" + v + "' is not a whole number from 1 to " + std::to_string(maxThreads);
      }));

  std::string freeRequests;
  cli.add_option("--free-requests", freeRequests,
                 "Config requests an installation may make in 24 hours before it is challenged (default 0)")
      ->type_name("N")
      ->check(checkedBy([](const std::string& v, std::string& why) {
        if (!wholeNumber(v, 0, maxFreeRequests))
          why = "'" + v + "' is not a whole number from 0 to " + std::to_string(maxFreeRequests);
      }));
  std::string seed;
  cli.add_option("--seed", seed,
                 "Draw challenges from a generator seeded with N, the same on every run (tests only: they are "
                 "predictable)")
      ->type_name("N")
      ->check(checkedBy([](const std::string& v, std::string& why) {
        if (!wholeNumber(v, 0, maxSeed)) why = "'" + v + "' is not a whole number from 0 to " + std::to_string(maxSeed);
      }));

  std::string network;
  cli.add_option("--network", network,
                 "Slow every exchange of the main port as the network PRESET would (" + networkPresetNames() +
                     "); the inspector's /api/network changes it")
      ->type_name("PRESET")
      ->check(checkedBy([](const std::string& v, std::string& why) {
        if (!findNetworkPreset(v)) why = "'" + v + "' is not a preset (" + networkPresetNames() + ")";
      }));

  cli.set_version_flag("--version", "local_gateway " + std::string(programVersion), "Print the version and exit");

  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << cli.help();
    return 0;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << '\n';
    return 0;
  } catch (const CLI::ParseError& e) {
    err << "local_gateway: " << e.what() << "\nRun 'local_gateway --help' for the options.\n";
    return 2;
  }

  std::string ignored;
  if (!listen.empty()) s.address = *parseIPv4Endpoint(listen, ignored);
  if (!inspect.empty()) {
    const auto loopback = boost::asio::ip::address_v4::loopback();
    s.inspect = *parseIPv4Endpoint(inspect, ignored, &loopback);
  }
  if (!journal.empty()) s.journalExchanges = *wholeNumber(journal, 1, maxJournalExchanges);
  s.har = har;
  if (!threads.empty()) s.threads = static_cast<unsigned>(*wholeNumber(threads, 1, maxThreads));
  if (!freeRequests.empty()) s.freeRequests = static_cast<std::uint32_t>(*wholeNumber(freeRequests, 0, maxFreeRequests));
  if (!seed.empty()) s.seed = *wholeNumber(seed, 0, maxSeed);
  if (const networkPreset* p = findNetworkPreset(network)) s.network = networkCondition{p->name, p->figures};
  return {};
}

}  // namespace gateway
