/*
 * Puts the shared libcurl options on an easy handle that the caller has created; nothing is sent
 * until the caller runs it.
 */
#include "curl_setup.h"

#include <curl/curl.h>

namespace fwsend {

void SetRequestOptions(CURL* easy, const std::string& url, const std::string& cafile, bool insecure,
                       double connectTimeoutMs, int maxRedirects, char* errorBuffer) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(maxRedirects));
  // A status of 400 or more then ends as CURLE_HTTP_RETURNED_ERROR, which HttpReader::Finished
  // turns into a retry or a message.
  curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeoutMs));
  // libcurl keeps this pointer, so the buffer must stay valid while the handle uses it.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "fwsend");
  // Only the protocols of an image URL, also after a redirect.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (!cafile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, cafile.c_str());
  if (insecure) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
}

}  // namespace fwsend
