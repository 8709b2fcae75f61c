#pragma once

#include <string>

namespace fwsend {

// `text` with the password of every URL's user information masked: "https://user:pw@host/"
// becomes "https://user:***@host/". A URL without a password ("user@host") stays as it is.
// For everything fwsend prints: the source, messages that quote a URL, --json.
std::string RedactUrls(const std::string& text);

}  // namespace fwsend
