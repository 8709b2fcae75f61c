#pragma once

#include <string>

#include "wire/readiness.h"

// The command line of sysready: the option table and the options that go alone.
namespace sysready {

inline constexpr char kProgram[] = "sysready";

// What the command line asks for.
struct Request {
  std::string text = wire::kSystemReadyMarker;
  long size = -1;
  bool clear = false, check = false, custom = false;
};

// Reads the options and checks that --clear and --check go alone; answers --help (with
// `help`, which exits) and --version, and exits on a usage error. Main thread only.
Request ParseArguments(int argc, char** argv, void (*help)());

}  // namespace sysready
