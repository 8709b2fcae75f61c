#include "redact.h"

namespace fwsend {

std::string RedactUrls(const std::string& text) {
  std::string out;
  size_t copied = 0;
  for (size_t scheme = text.find("://"); scheme != std::string::npos;
       scheme = text.find("://", scheme + 3)) {
    // The URL ends at a blank or a quote (in a message). Its user information is what comes
    // before its last '@': a password with a '/' in it is masked too, and an '@' in the path
    // masks more than needed rather than too little.
    const size_t start = scheme + 3;
    size_t end = text.find_first_of(" \t\r\n'\"", start);
    if (end == std::string::npos) end = text.size();
    const size_t at = text.rfind('@', end);
    if (at == std::string::npos || at < start) continue;
    const size_t colon = text.find(':', start);
    if (colon == std::string::npos || colon > at) continue;
    out.append(text, copied, colon + 1 - copied);
    out += "***";
    copied = at;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace fwsend
