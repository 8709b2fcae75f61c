#pragma once

#include <string>

typedef void CURL;

// The libcurl options that every request of fwsend takes, one place for the download of an
// image, its index and its ranges.
namespace fwsend {

// Sets on `easy`: the URL; redirects followed (at most `maxRedirects`), http and https only,
// also after a redirect; an HTTP error status as a failure; no signals; the connect timeout;
// the user agent; the CA bundle `cafile` (empty: the system's) or, with `insecure`, no
// certificate check; and `errorBuffer` (CURL_ERROR_SIZE bytes) for libcurl's message.
void SetRequestOptions(CURL* easy, const std::string& url, const std::string& cafile, bool insecure,
                       double connectTimeoutMs, int maxRedirects, char* errorBuffer);

}  // namespace fwsend
