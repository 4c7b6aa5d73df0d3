// local_gateway: a stand-in for the VPN gateway API on a developer's machine.
// With no arguments it reads no environment and runs on the program's constants
// (programSettings); the command line can move its listener and turn on the inspector.
#include "app.hpp"
#include "command_line.hpp"

#include "system/host.hpp"

#include <atomic>
#include <iostream>

int main(int argc, char* argv[]) {
  gateway::settings s = gateway::programSettings();
  if (const auto status = gateway::readCommandLine(argc, argv, s, std::cout, std::cerr)) return *status;
  static logging::logger log(2);
  static std::atomic<gateway::app*> serving{nullptr};
  hostsystem::ignoreBrokenPipes();
  // The HAR first, with a bound of its own (gateway::harSaveBudget), so that its log
  // line is among those the log's finish writes out.
  hostsystem::endOnStopSignals([] {
    if (gateway::app* a = serving.load()) a->saveHAR();
    log.finish(std::chrono::seconds(1));
  });
  httpserver::raiseOpenFileLimit();
  gateway::app gatewayApp(s, log);
  serving.store(&gatewayApp);
  std::string failure;
  if (gatewayApp.listen(failure)) log.fatal(failure);
  const auto ec = gatewayApp.serve();
  log.fatal("serve: " + (ec ? ec.message() : std::string("stopped")));
}
