/*
 * Turns the arguments into a Request through a table of options whose handlers write straight into
 * it. The combinations are checked only after the whole line is parsed, because the options may
 * come in any order.
 */
#include "request.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "cli/cli.h"
#include "cli/options.h"

namespace sysready {

Request ParseArguments(int argc, char** argv, void (*help)()) {
  using Option = cli::OptionEntry<Request>;
  // clang-format off
  const std::vector<Option> kOptions = {
      Option::Value("text", 0, [](Request* r, const char* v) {
                      r->text = v;
                      // Set even when TEXT equals the default marker: it records that the option
                      // was given, which --clear and --check refuse.
                      r->custom = true;
                      return true;
                    }, nullptr),
      Option::Value("size", 0, [](Request* r, const char* v) {
                      char* end = nullptr;
                      errno = 0;
                      r->size = std::strtol(v, &end, 10);
                      // strtol reports overflow through errno, which is why it is zeroed first. An
                      // empty value leaves end at v, and "12x" leaves it at the x.
                      if (errno != 0 || end == v || *end != '\0' || r->size < 0 ||
                          r->size > INT_MAX) {
                        cli::UsageError(kProgram, "bad size '%s'", v);
                      }
                      r->custom = true;
                      return true;
                    }, nullptr),
      Option::Switch("clear", [](Request* r) { return &r->clear; }),
      Option::Switch("check", [](Request* r) { return &r->check; }),
      Option::Action("version", [] { cli::AnswerVersion(kProgram); }),
      Option::Action("help", 'h', help),
  };
  // clang-format on
  Request request;
  cli::ParseWithoutOperands(kProgram, argc, argv, kOptions, &request);
  if ((request.clear && request.check) || ((request.clear || request.check) && request.custom)) {
    cli::UsageError(kProgram, "--clear and --check go alone");
  }
  return request;
}

}  // namespace sysready
