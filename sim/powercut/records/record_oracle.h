#pragma once

// The host side of the record power-cut campaign: what a cycle's loads may return, given what
// the device acknowledged before the cut, and the state that chains the cycles.
//
// A cycle boots from the disk that the last cut left, loads every name, then stores records
// until the power goes. The oracle admits for each name exactly the last record whose Store
// returned true, or the record whose Store was under way at the cut; anything else (a lost,
// older, torn or unknown record) is a violation. A record a load returned becomes the name's
// acknowledged record, so no later load may return an older one.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "record_plan.h"

namespace powercut {

constexpr int64_t kNoStep = -1;

struct TOracleState {
  uint64_t seed = 0;
  int names = 1;
  uint64_t next = 0;           // the next step to store
  int64_t inflight = kNoStep;  // a step whose Store may have been under way at the last cut
  std::map<std::string, int64_t> acked;  // per name: step of its acknowledged record
  uint64_t cycles = 0, survived = 0, violated = 0;
};

TOracleState NewState(uint64_t seed, int names);
std::string FormatState(const TOracleState& state);
// False with `error` set when the text is not a state written by FormatState.
bool ParseState(const std::string& text, TOracleState* state, std::string* error);

// The keepsake-powercut arguments of the next cycle: loads of every name (the version of the
// record being stored first), then, with `store`, the stores from the next step on.
std::string GuestArguments(const TOracleState& state, bool store);

struct TCycleResult {
  bool harnessError = false;          // the output does not follow the plan: not a verdict
  std::vector<std::string> findings;  // violations, one line each
  size_t loads = 0, stores = 0;
};

// Checks the "kpc ..." lines of one cycle's output (other lines, and a last line that the cut
// left without its newline, are ignored) and moves the
// state on: loads resolve the step in flight, acknowledged stores advance the names. Counts
// the cycle as survived or violated unless the output is a harness error.
TCycleResult CheckCycle(TOracleState* state, const std::string& output);

}  // namespace powercut
