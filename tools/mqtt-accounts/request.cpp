/*
 * Turns the command line into a Request in two stages. The option table first stores each value in
 * its field, checking it alone; CheckCombination then looks at the finished Request, because the
 * order of options on the command line is free. Empty strings stand for options not given. Every
 * problem goes to cli::UsageError, which ends the program, so the code after such a call relies on
 * it not returning.
 */
#include "request.h"

#include "cli/cli.h"
#include "cli/options.h"

namespace mqtt_accounts {

namespace {

// Adds the account of a --sender NAME:FILE; a bad or repeated one is a usage error.
void AddSender(const char* text, std::vector<SenderAccount>* senders) {
  SenderAccount sender;
  std::string error;
  if (!ParseSender(text, &sender, &error)) {
    cli::UsageError(kProgram, "%s", error.c_str());
  }
  // Only names are compared, since a name is the broker's account: "s:f" and "s:g" clash, while
  // two names may share one file.
  for (const auto& other : *senders) {
    if (other.name == sender.name) {
      cli::UsageError(kProgram, "--sender %s given twice", sender.name.c_str());
    }
  }
  senders->push_back(sender);
}

// Keeps the file or name given to `option`; an empty one is a usage error.
bool SetFileOrName(const char* option, const char* value, std::string* out) {
  // An empty value must be stopped here, because later checks read an empty field as an absent
  // option: `--passwd ""` would otherwise count as no --passwd at all.
  if (value[0] == '\0') cli::UsageError(kProgram, "%s needs a value", option);
  *out = value;
  return true;
}

// The options that must or must not go together; a usage error otherwise.
void CheckCombination(const Request& r) {
  // Each `!` makes a bool, so this is an exclusive or: true when exactly one of the two is set.
  if (!r.client_config.empty() != !r.module.empty()) {
    cli::UsageError(kProgram, "--client-config and --module go together");
  }
  if (!r.senders.empty() && r.passwd.empty() && r.acl.empty()) {
    cli::UsageError(kProgram, "--sender goes with --passwd or --acl");
  }
  // --key alone ends here, as it only says where the key is and asks for no output.
  if (r.passwd.empty() && r.acl.empty() && r.client_config.empty() && !r.list) {
    cli::UsageError(kProgram, "nothing to do: give --passwd, --acl, --client-config or --list");
  }
}

}  // namespace

Request ParseArguments(int argc, char** argv, void (*help)()) {
  using Option = cli::OptionEntry<Request>;
  // clang-format off
  const std::vector<Option> kOptions = {
      Option::Value("key", 0, [](Request* r, const char* v) {
                      return SetFileOrName("--key", v, &r->key.key_file);
                    }, nullptr),
      Option::Value("passwd", 0, [](Request* r, const char* v) {
                      return SetFileOrName("--passwd", v, &r->passwd);
                    }, nullptr),
      Option::Value("acl", 0, [](Request* r, const char* v) {
                      return SetFileOrName("--acl", v, &r->acl);
                    }, nullptr),
      Option::Value("client-config", 0, [](Request* r, const char* v) {
                      return SetFileOrName("--client-config", v, &r->client_config);
                    }, nullptr),
      Option::Value("module", 0, [](Request* r, const char* v) {
                      return SetFileOrName("--module", v, &r->module);
                    }, nullptr),
      Option::Value("sender", 0, [](Request* r, const char* v) {
                      // Appends, so the option can be repeated; the single-valued options
                      // overwrite their field instead.
                      AddSender(v, &r->senders);
                      return true;
                    }, nullptr),
      Option::Switch("list", [](Request* r) { return &r->list; }),
      Option::Action("version", [] { cli::AnswerVersion(kProgram); }),
      Option::Action("help", 'h', help),
  };
  // clang-format on
  Request request;
  cli::ParseWithoutOperands(kProgram, argc, argv, kOptions, &request);
  // Must follow the parsing, when every field has its final value.
  CheckCombination(request);
  return request;
}

}  // namespace mqtt_accounts
