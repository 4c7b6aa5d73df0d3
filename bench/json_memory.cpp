// Peak memory of reading one JSON request body, for the costliest shapes of body a
// client can send. Each shape is read in a child process of its own: the body is
// built first, the peak resident size is then reset (/proc/self/clear_refs), the body
// is read as the config endpoint (a generic object) or the scan endpoint (a record)
// reads it, and the child reports its new peak above what it held before the read.
//
//   json_memory [body bytes]     (default 1048576)
#include "json/json.hpp"
#include "json/support.hpp"  // of the tests

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using jsontest::repeatedBody;

// Distinct short keys: {"0":0,"1":0,...} counting in base 62.
std::string manyKeys(std::size_t size, std::string_view value) {
  static constexpr char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string body = "{";
  for (std::size_t n = 0;; ++n) {
    std::string key;
    std::size_t v = n;
    do {
      key += digits[v % 62];
      v /= 62;
    } while (v != 0);
    std::string member = (n == 0 ? "\"" : ",\"") + key + "\":" + std::string(value);
    if (body.size() + member.size() + 1 > size) break;
    body += member;
  }
  return body + "}";
}

// Arrays nested as deep as the reader allows, one after another.
std::string deepChains(std::size_t size) {
  const std::size_t depth = json::maxDepth - 2;
  const std::string chain = std::string(depth, '[') + std::string(depth, ']');
  std::string body = "{\"a\":[";
  for (bool first = true; body.size() + chain.size() + 3 <= size; first = false) {
    if (!first) body += ',';
    body += chain;
  }
  return body + "]}";
}

std::string nestedObjects(std::size_t size) {
  const std::size_t depth = json::maxDepth - 2;
  const std::string chain = [&] {
    std::string c;
    for (std::size_t i = 0; i < depth; ++i) c += "{\"\":";
    c += "0";
    c += std::string(depth, '}');
    return c;
  }();
  std::string body = "{\"a\":[";
  for (bool first = true; body.size() + chain.size() + 3 <= size; first = false) {
    if (!first) body += ',';
    body += chain;
  }
  return body + "]}";
}

struct shape {
  const char* name;
  std::function<std::string(std::size_t)> make;
  bool record;  // read as the scan endpoint's record rather than a generic object
};

std::size_t statusField(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtoull(line.c_str() + prefix.size(), nullptr, 10) * 1024;
  }
  return 0;
}

bool readAsScan(std::string_view body) {
  std::string qr, config, key, inst, app, os;
  std::optional<json::object> info;
  std::optional<json::textList> protocols;
  const json::binding auth[] = {json::text("api_key", key)};
  const json::binding fields[] = {
      json::text("qr_uuid", qr),
      json::text("config", config),
      json::genericObject("service_info", info),
      json::texts("supported_protocols", protocols),
      json::record("auth_data", auth),
      json::text("installation_uuid", inst),
      json::text("app_version", app),
      json::text("os_version", os),
  };
  return json::readRecord(body, fields);
}

// Runs in the child: the peak above the resident size before the read, and whether
// the read succeeded.
int measure(const shape& s, std::size_t size) {
  const std::string body = s.make(size);
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const std::size_t before = statusField("VmRSS");
  bool ok = false;
  if (s.record) {
    ok = readAsScan(body);
  } else {
    std::optional<json::object> out;
    ok = json::readObject(body, out);
  }
  const std::size_t peak = statusField("VmHWM");
  const double extra = static_cast<double>(peak > before ? peak - before : 0);
  std::printf("%-34s %9zu  %-4s %10.1f MiB  %6.1fx\n", s.name, body.size(), ok ? "read" : "fail",
              extra / (1 << 20), extra / static_cast<double>(body.size()));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (1u << 20);
  const std::vector<shape> shapes = {
      {"array of 0", [](std::size_t n) { return repeatedBody(n, "{\"a\":[0", ",0", "]}"); }, false},
      {"array of []", [](std::size_t n) { return repeatedBody(n, "{\"a\":[[]", ",[]", "]}"); }, false},
      {"array of {}", [](std::size_t n) { return repeatedBody(n, "{\"a\":[{}", ",{}", "]}"); }, false},
      {"array of \"\"", [](std::size_t n) { return repeatedBody(n, "{\"a\":[\"\"", ",\"\"", "]}"); }, false},
      {"array of [0]", [](std::size_t n) { return repeatedBody(n, "{\"a\":[[0]", ",[0]", "]}"); }, false},
      {"deep arrays", deepChains, false},
      {"deep objects", nestedObjects, false},
      {"many short keys, value 0", [](std::size_t n) { return manyKeys(n, "0"); }, false},
      {"many short keys, value {}", [](std::size_t n) { return manyKeys(n, "{}"); }, false},
      {"repeated key", [](std::size_t n) { return repeatedBody(n, "{\"a\":0", ",\"a\":0", "}"); }, false},
      {"string of \\u0000 escapes", [](std::size_t n) { return repeatedBody(n, "{\"a\":\"", "\\u0000", "\"}"); }, false},
      {"string of invalid UTF-8", [](std::size_t n) { return repeatedBody(n, "{\"a\":\"", "\xFF", "\"}"); }, false},
      {"string of 16-byte strings", [](std::size_t n) { return repeatedBody(n, "{\"a\":[\"0123456789abcdef\"", ",\"0123456789abcdef\"", "]}"); }, false},
      {"scan: protocols of \"\"", [](std::size_t n) { return repeatedBody(n, "{\"supported_protocols\":[\"\"", ",\"\"", "]}"); }, true},
      {"scan: protocols of null", [](std::size_t n) { return repeatedBody(n, "{\"supported_protocols\":[null", ",null", "]}"); }, true},
      {"scan: service_info array of 0", [](std::size_t n) { return repeatedBody(n, "{\"service_info\":{\"a\":[0", ",0", "]}}"); }, true},
      {"scan: skipped array of 0", [](std::size_t n) { return repeatedBody(n, "{\"x\":[0", ",0", "]}"); }, true},
  };
  std::printf("%-34s %9s  %-4s %14s  %7s\n", "body", "bytes", "read", "peak above", "multiple");
  int status = 0;
  std::fflush(stdout);
  for (const shape& s : shapes) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(measure(s, size));
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      std::printf("%-34s failed\n", s.name);
      status = 1;
    }
  }
  return status;
}
