#pragma once

#include <string>
#include <utility>
#include <vector>

namespace fwtest {

// A command line for a parser under test: owns its words and the argv that points into them
// (argv[0] is `program`, argv[argc] is null). Parsers may permute and overwrite the words.
class CommandLine {
 public:
  CommandLine(const char* program, std::vector<std::string> words) : words_(std::move(words)) {
    words_.insert(words_.begin(), program);
    for (std::string& word : words_) argv_.push_back(&word[0]);
    argv_.push_back(nullptr);
  }
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return argv_.data(); }
  // argv[i] as it stands now.
  std::string word(int i) const { return argv_[static_cast<size_t>(i)]; }

 private:
  std::vector<std::string> words_;
  std::vector<char*> argv_;
};

}  // namespace fwtest
