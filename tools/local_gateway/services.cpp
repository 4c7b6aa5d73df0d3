#include "services.hpp"

namespace gateway {

// Held as prepared text: members of every object in byte order of their names,
// service_info and available_countries always present and empty.
const std::string_view serviceCatalogue =
    R"json({"services":[{"available_countries":[],"is_available":true,"service_description":)json"
    R"json({"card_description":"Local plaintext mock","description":"For CAPTCHA UI test only",)json"
    R"json("service_name":"Velmora Free (mock)"},"service_info":{},"service_protocol":"zrp",)json"
    R"json("service_type":"velmora-free"}],"user_country_code":"ZZ"})json"
    "\n";

boost::asio::awaitable<void> handleServices(replyWriter& w, request& r) {
  if (!requirePost(w, r)) co_return;
  // The body is never looked at; a body that cannot be read to its end changes nothing.
  co_await r.discardBody();
  w.setHeader("Content-Type", "application/json");
  w.writeStatus(200);
  w.write(serviceCatalogue);
}

}  // namespace gateway
