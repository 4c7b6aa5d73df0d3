#include "app.hpp"

#include "har.hpp"
#include "services.hpp"

#include <boost/asio/ip/address_v4.hpp>

namespace gateway {

const std::string_view rootBanner =
    "local_gateway plaintext mock\n"
    "POST /api/v1/generate_qr, /api/v1/scan_qr, /v1/services, /v1/config\n";

settings programSettings() {
  settings s;
  s.address = {boost::asio::ip::address_v4::any(), 8080};
  return s;
}

boost::asio::awaitable<void> handleRoot(replyWriter& w, request& r) {
  if (r.path() != "/") {
    plainTextError(w, "404 page not found", 404);
    co_return;
  }
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.writeStatus(200);
  w.write(rootBanner);
}

app::app(const settings& s, logging::logger& log)
    : settings_(s),
      log_(log),
      random_(s.seed),
      networkRandom_(networkSeed(s.seed)),
      network_(networkRandom_, s.network ? std::make_shared<const networkCondition>(*s.network) : nullptr),
      networkObserver_(network_),
      requests_(clock_.function(), s.ledger, s.freeRequests),
      sessions_(clock_.function()),
      server_(routes_, log, s.threads),
      captchas_(server_.executor(), clock_.function(), s.liveChallenges, random_),
      ledgerEvictions_(server_.executor(), s.evictionNotices, ledgerEvictionLine(log_, s.ledger)),
      captchaEvictions_(server_.executor(), s.evictionNotices, captchaEvictionLine(log_, captchas_.maxLive())),
      gate_{mu_, requests_, captchas_, log_, ledgerEvictions_, captchaEvictions_},
      pairing_{mu_, sessions_, log_, s.pairing} {
  routes_.handle("/", handleRoot);
  routes_.handle("/v1/services", handleServices);
  routes_.handle("/v1/config", [this](replyWriter& w, request& r) { return handleConfig(gate_, w, r); });
  routes_.handle("/api/v1/generate_qr", [this](replyWriter& w, request& r) { return handleGenerateQR(pairing_, w, r); });
  routes_.handle("/api/v1/scan_qr", [this](replyWriter& w, request& r) { return handleScanQR(pairing_, w, r); });
  if (s.inspect) {
    inspector_ = std::make_unique<gateway::inspector>(
        inspectedState{mu_, requests_, captchas_, pairing_, log_, clock_, network_, s.seed}, s.journalExchanges,
        s.eventStallLimit);
    server_.observe(inspector_.get());
    gate_.watch = inspector_.get();
    pairing_.watch = &inspector_->pairingWatcher();
  } else if (s.network) {
    // Without the inspector nothing can change the condition, and nothing else observes.
    server_.observe(&networkObserver_);
  }
}

// The main port goes first, then the inspector, which observes it.
app::~app() {
  server_.shutdown();
  if (inspector_) inspector_->shutdown();
}

boost::system::error_code app::serve() {
  if (inspector_) inspector_->start();
  return server_.serve();
}

void app::start() {
  if (inspector_) inspector_->start();
  server_.start();
}

void app::stop() {
  server_.stop();
  if (inspector_) inspector_->stop();
}

void app::saveHAR() {
  if (inspector_ && !settings_.har.empty()) gateway::saveHAR(inspector_->exchanges(), settings_.har, harSaveBudget, log_);
}

namespace {

std::string endpointText(const boost::asio::ip::tcp::endpoint& e) {
  return e.address().to_string() + ":" + std::to_string(e.port());
}

}  // namespace

boost::system::error_code app::listen(std::string& failure) {
  const auto ec = server_.listen(settings_.address);
  // The address actually bound (port 0 asks for a free one), so that whoever started the
  // gateway can read it here; on failure the address asked for.
  const std::string address = endpointText(ec ? settings_.address : server_.localEndpoint());
  log_.line(
      "plaintext mock listening on tcp4 %s  GET /  POST /v1/services  POST /v1/config  "
      "POST /api/v1/generate_qr  POST /api/v1/scan_qr\n",
      address);
  if (ec) {
    failure = "listen tcp4 " + address + ": " + ec.message();
    return ec;
  }
  if (inspector_) {
    if (const auto inspectorFailed = listenInspector(failure)) return inspectorFailed;
  }
  if (settings_.network) {
    const networkCondition& c = *settings_.network;
    log_.line("network preset=%s on every exchange of the main port: %s", c.preset.empty() ? "custom" : c.preset,
              describeNetwork(c.figures));
  }
  if (settings_.seed) {
    log_.line(
        "captcha WARNING seed=%s makes every challenge predictable: ids, digits and pictures follow from it; "
        "let nothing but tests reach this gateway",
        std::to_string(*settings_.seed));
  }
  return ec;
}

boost::system::error_code app::listenInspector(std::string& failure) {
  const auto ec = inspector_->listen(*settings_.inspect);
  const std::string address = endpointText(ec ? *settings_.inspect : inspector_->localEndpoint());
  log_.line("inspector listening on http://%s/", address);
  if (ec) {
    failure = "inspector: listen tcp4 " + address + ": " + ec.message();
    return ec;
  }
  if (!settings_.inspect->address().is_loopback()) {
    log_.line(
        "inspector WARNING address=%s is not loopback: anyone who can reach it can read CAPTCHA answers and "
        "complete pairings",
        address);
  }
  return ec;
}

}  // namespace gateway
