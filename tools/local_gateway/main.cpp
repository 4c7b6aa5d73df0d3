// local_gateway: a stand-in for the VPN gateway API on a developer's machine.
// With no arguments it reads no environment and runs on the program's constants
// (programSettings); the command line can move its listener and turn on the inspector.
#include "app.hpp"
#include "command_line.hpp"

#include "system/host.hpp"

#include <iostream>

int main(int argc, char* argv[]) {
  gateway::settings s = gateway::programSettings();
  if (const auto status = gateway::readCommandLine(argc, argv, s, std::cout, std::cerr)) return *status;
  static logging::logger log(2);
  hostsystem::ignoreBrokenPipes();
  hostsystem::endOnStopSignals([] { log.finish(std::chrono::seconds(1)); });
  httpserver::raiseOpenFileLimit();
  gateway::app gatewayApp(s, log);
  std::string failure;
  if (gatewayApp.listen(failure)) log.fatal(failure);
  const auto ec = gatewayApp.serve();
  log.fatal("serve: " + (ec ? ec.message() : std::string("stopped")));
}
