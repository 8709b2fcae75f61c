#pragma once

#include <cstdint>
#include <string>

// Machine-readable output of the tools (--json): one JSON object per run, keys in the order
// they are added, so that the output is stable and a script can rely on it. The convention
// every tool follows is in CONTRIBUTING.md ("Machine-readable output").
namespace toolkit {

// Builds one JSON object. Keys are written as given (the tools use fixed lower_snake_case
// keys); values are quoted with JsonQuote. Not thread-safe; copyable.
class JsonObject {
 public:
  JsonObject& AddString(const char* key, const std::string& value);
  // Non-finite numbers are written as null.
  JsonObject& AddNumber(const char* key, double value);
  JsonObject& AddInteger(const char* key, int64_t value);
  JsonObject& AddBool(const char* key, bool value);
  JsonObject& AddNull(const char* key);
  // `value`, or null when it is empty (absent).
  JsonObject& AddStringOrNull(const char* key, const std::string& value);
  JsonObject& AddObject(const char* key, const JsonObject& value);

  // The object's text, "{...}" on one line.
  std::string str() const { return "{" + members_ + "}"; }

 private:
  JsonObject& AddRaw(const char* key, const std::string& json);
  std::string members_;
};

// The members every object of a tool starts with: schema_version, result (a snake_case word),
// exit_status and error (the first line of what went wrong; null when `error` is empty).
JsonObject JsonOutcome(int schemaVersion, const char* result, int exitStatus,
                       const std::string& error);

// Whether "--json" is one of the words before any "--" in argv.
bool JsonRequested(int argc, char** argv);

// When JsonRequested: makes every usage error print JsonOutcome(schemaVersion, "usage_error",
// 2, MESSAGE) on stdout before its lines on stderr (cli::OnUsageError), so that --json gives
// one object on that path too. Main thread only; call it before the options are parsed.
void JsonUsageErrors(int schemaVersion, int argc, char** argv);

// `text` as a JSON string literal, quotes included, in UTF-8. Well-formed UTF-8 is copied as
// it is; only what JSON requires is escaped: '"', '\\' and the control characters below 0x20
// (\n, \t, \r, the others as \u00XX). Each byte that is not part of well-formed UTF-8 (a file
// name in another encoding, a cut sequence, an overlong form, a surrogate) becomes U+FFFD, the
// replacement character, so the output is always valid JSON but such a name cannot be
// recovered byte for byte from it.
std::string JsonQuote(const std::string& text);

}  // namespace toolkit
