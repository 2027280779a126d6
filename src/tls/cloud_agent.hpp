// HTTPS GETs to the vendor cloud for the update check. An agent is one libcurl easy
// handle for one purpose (version query or download), built when a cycle needs it
// and dropped with the cycle; it is never shared between threads.
//
// libcurl rules kept here: CURLOPT_NOSIGNAL on every handle, because a worker thread
// must not take SIGALRM from name resolution; curl_global_init belongs before the
// first thread (Debian's libcurl is built thread-safe, so the implicit init done by
// curl_easy_init is safe too). Environment proxies are switched off explicitly:
// libcurl reads http_proxy/https_proxy/all_proxy on its own.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

namespace olvio {

struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct CloudAgent {
  std::unique_ptr<CURL, CurlCleanup> handle;
};

// https only, also after redirects (at most 5); host name checked; no proxy. The
// roots are the system's public set, or only those of ca_file when it is not empty.
std::expected<CloudAgent, std::string> create_cloud_agent(std::chrono::milliseconds overall_timeout,
                                                          const std::string& ca_file);

// GET url. A status of 400 or more fails with the HTTP client's text. The body is
// read through a bound: at most read_limit bytes are kept and the transfer stops
// there, so a body of read_limit bytes may have been longer.
std::expected<std::string, std::string> cloud_get(CloudAgent& agent, const std::string& url,
                                                  std::size_t read_limit);

}  // namespace olvio
