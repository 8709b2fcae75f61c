/*
 * Builds JSON as text, appended member by member, with no tree in between. Each typed Add method
 * renders its value and ends in AddRaw, which adds the comma and the quoted key; strings go
 * through JsonQuote, which relies on Utf8SequenceAt to decide what may be copied. JsonOutcome
 * assembles the common members from those methods. For usage errors, JsonUsageErrors stores the
 * schema version in a global and registers a callback that prints such an outcome.
 */
#include "toolkit/json.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "cli/cli.h"

namespace toolkit {

namespace {

// The length of the well-formed UTF-8 sequence at text[at] (1 to 4), or 0 when the bytes there
// are not one: a stray continuation byte, a sequence cut short, an overlong form, a surrogate
// (U+D800 to U+DFFF) or a code point above U+10FFFF.
size_t Utf8SequenceAt(const std::string& text, size_t at) {
  // Positions past the end read as 0, which is no continuation byte, so a cut sequence fails the
  // ordinary checks: for a final 0xC3, byte(1) is 0 and the result is 0.
  const auto byte = [&](size_t i) -> unsigned {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
  };
  const auto continuation = [](unsigned b) { return (b & 0xC0u) == 0x80u; };
  unsigned first = byte(0);
  if (first < 0x80) return 1;
  if (first >= 0xC2 && first <= 0xDF) return continuation(byte(1)) ? 2 : 0;
  if (first >= 0xE0 && first <= 0xEF) {
    unsigned second = byte(1);
    // 0xE0 0x9F 0xBF would decode to U+07FF, which fits in two bytes; 0xE0 0xA0 0x80 is U+0800,
    // the first that needs three.
    if (first == 0xE0 && second < 0xA0) return 0;  // overlong
    if (first == 0xED && second > 0x9F) return 0;  // a surrogate
    return continuation(second) && continuation(byte(2)) ? 3 : 0;
  }
  if (first >= 0xF0 && first <= 0xF4) {
    unsigned second = byte(1);
    if (first == 0xF0 && second < 0x90) return 0;  // overlong
    if (first == 0xF4 && second > 0x8F) return 0;  // above U+10FFFF
    return continuation(second) && continuation(byte(2)) && continuation(byte(3)) ? 4 : 0;
  }
  return 0;  // a continuation byte, 0xC0, 0xC1 or 0xF5 to 0xFF
}

}  // namespace

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    const size_t length = Utf8SequenceAt(text, at);
    if (length == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER for each byte that is not UTF-8
      // Only one byte is skipped, so the next is judged afresh: 0xE2 0x82 at the end gives two
      // replacements, and an ASCII byte after a broken lead survives.
      ++at;
      continue;
    }
    if (length > 1) {
      out.append(text, at, length);
      at += length;
      continue;
    }
    ++at;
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
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          // Six characters and the terminator take 7 of the 8 bytes, as c is below 0x20 here.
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
  // `json` is inserted verbatim, so callers must pass finished JSON. Duplicate keys are not
  // detected.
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
  // Keeps six significant digits, so 1234567 becomes 1.23457e+06; AddInteger keeps every digit.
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

JsonObject& JsonObject::AddStringOrNull(const char* key, const std::string& value) {
  return value.empty() ? AddNull(key) : AddString(key, value);
}

JsonObject& JsonObject::AddObject(const char* key, const JsonObject& value) {
  // Takes the text of `value` as it is now; members added to it later do not appear here.
  return AddRaw(key, value.str());
}

JsonObject JsonOutcome(int schemaVersion, const char* result, int exitStatus,
                       const std::string& error) {
  JsonObject o;
  // Without a newline find gives npos and substr keeps the whole text. An error that starts with a
  // newline is cut to nothing and so becomes null.
  o.AddInteger("schema_version", schemaVersion)
      .AddString("result", result)
      .AddInteger("exit_status", exitStatus)
      .AddStringOrNull("error", error.substr(0, error.find('\n')));
  return o;
}

bool JsonRequested(int argc, char** argv) {
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

namespace {

// Kept at file level because the callback receives only the message.
int g_usageSchemaVersion = 0;

void PrintUsageErrorObject(const char* message) {
  std::printf("%s\n",
              JsonOutcome(g_usageSchemaVersion, "usage_error", cli::kUsageExitStatus, message)
                  .str()
                  .c_str());
  std::fflush(stdout);
}

}  // namespace

void JsonUsageErrors(int schemaVersion, int argc, char** argv) {
  if (!JsonRequested(argc, argv)) return;
  g_usageSchemaVersion = schemaVersion;
  cli::OnUsageError(PrintUsageErrorObject);
}

}  // namespace toolkit
