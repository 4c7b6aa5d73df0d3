// local_gateway: a stand-in for the VPN gateway API on a developer's machine.
// It takes no arguments and reads no environment: everything is a constant of the
// program (programSettings).
#include "app.hpp"

#include "system/host.hpp"

int main() {
  static logging::logger log(2);
  hostsystem::endOnStopSignals();
  httpserver::raiseOpenFileLimit();
  gateway::app gatewayApp(gateway::programSettings(), log);
  std::string failure;
  if (gatewayApp.listen(failure)) log.fatal(failure);
  const auto ec = gatewayApp.serve();
  log.fatal("serve: " + (ec ? ec.message() : std::string("stopped")));
}
