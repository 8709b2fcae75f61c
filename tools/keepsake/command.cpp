#include "command.h"

#include <cstdio>

namespace keepsake_tool {

namespace {

const Command kCommands[] = {
    {"put", Put},   {"get", Get},     {"info", Info}, {"check", Check},
    {"list", List}, {"clear", Clear}, {"rm", Rm},     {"repair", Repair},
};

}  // namespace

int Fail(const std::string& message) {
  std::fprintf(stderr, "keepsake: %s\n", message.c_str());
  return kFailed;
}

const Command* FindCommand(const std::string& word) {
  for (const Command& entry : kCommands) {
    if (word == entry.name) return &entry;
  }
  return nullptr;
}

}  // namespace keepsake_tool
