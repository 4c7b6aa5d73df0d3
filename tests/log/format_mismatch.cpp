// Must not compile: each of these calls gives a format that does not fit its values.
// The build's format_mismatch_* tests compile it once per case and expect failure.
#include "log/logger.hpp"

#include <string>

void call(logging::logger& log) {
#if MISMATCH == 1
  log.line("a=%s b=%s", std::string("only one"));
#elif MISMATCH == 2
  log.line("a=%s", std::string("one"), std::string("two"));
#elif MISMATCH == 3
  log.line("n=%s", 5);
#elif MISMATCH == 4
  (void)logging::message("id=%d", "text");
#else
  // The same calls with fitting formats compile: the check rejects the mismatch alone.
  log.line("a=%s b=%s", std::string("one"), std::string("two"));
  log.line("n=%d", 5);
  (void)logging::message("id=%s", "text");
#endif
}
