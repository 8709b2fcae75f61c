#include "toolkit/json.h"

#include <cmath>
#include <cstdio>

namespace toolkit {

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

JsonObject& JsonObject::AddRaw(const char* key, const std::string& json) {
  if (!members_.empty()) members_ += ",";
  members_ += JsonQuote(key) + ":" + json;
  return *this;
}

JsonObject& JsonObject::AddString(const char* key, const std::string& value) {
  return AddRaw(key, JsonQuote(value));
}

JsonObject& JsonObject::AddNumber(const char* key, double value) {
  if (!std::isfinite(value)) return AddNull(key);
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return AddRaw(key, text);
}

JsonObject& JsonObject::AddInteger(const char* key, int64_t value) {
  return AddRaw(key, std::to_string(value));
}

JsonObject& JsonObject::AddBool(const char* key, bool value) {
  return AddRaw(key, value ? "true" : "false");
}

JsonObject& JsonObject::AddNull(const char* key) { return AddRaw(key, "null"); }

JsonObject& JsonObject::AddObject(const char* key, const JsonObject& value) {
  return AddRaw(key, value.str());
}

}  // namespace toolkit
