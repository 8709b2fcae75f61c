#pragma once

#include <cstdint>
#include <string>

// Machine-readable output of the tools (--json): one JSON object per run, keys in the order
// they are added, so that the output is stable and a script can rely on it.
namespace toolkit {

// Builds one JSON object. Keys are written as given (the tools use fixed lower_snake_case
// keys); values are escaped. Not thread-safe; copyable.
class JsonObject {
 public:
  JsonObject& AddString(const char* key, const std::string& value);
  // Non-finite numbers are written as null.
  JsonObject& AddNumber(const char* key, double value);
  JsonObject& AddInteger(const char* key, int64_t value);
  JsonObject& AddBool(const char* key, bool value);
  JsonObject& AddNull(const char* key);
  JsonObject& AddObject(const char* key, const JsonObject& value);

  // The object's text, "{...}" on one line.
  std::string str() const { return "{" + members_ + "}"; }

 private:
  JsonObject& AddRaw(const char* key, const std::string& json);
  std::string members_;
};

// `text` as a JSON string literal, quotes included. Bytes that are not printable ASCII are
// escaped as \u00XX, so the output is ASCII whatever `text` holds.
std::string JsonQuote(const std::string& text);

}  // namespace toolkit
