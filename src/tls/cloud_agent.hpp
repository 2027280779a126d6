// HTTPS GETs to the vendor cloud: the update check and download, and discovery's
// question for the server's address. An agent is one libcurl easy handle for one
// purpose, built when a cycle or a search needs it and dropped with it; it is never
// shared between threads.
//
// libcurl rules kept here: CURLOPT_NOSIGNAL on every handle, because a worker thread
// must not take SIGALRM from name resolution; curl_global_init belongs before the
// first thread (Debian's libcurl is built thread-safe, so the implicit init done by
// curl_easy_init is safe too). Environment proxies are switched off explicitly:
// libcurl reads http_proxy/https_proxy/all_proxy on its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

namespace olvio {

struct CloudAgent {
  struct Easy;  // the libcurl easy handle, cloud_agent.cpp
  std::unique_ptr<Easy> easy;

  CloudAgent();
  CloudAgent(CloudAgent&&) noexcept;
  CloudAgent& operator=(CloudAgent&&) noexcept;
  ~CloudAgent();
};

struct CloudError {
  // The status of the last HTTP response received, or 0 when none came; a status of
  // 400 or more is itself what failed the request.
  int status = 0;
  std::string text;  // the HTTP client's
  // The headers of the final answer arrived (a redirect that was followed does not
  // count), so a failure below 400 happened while reading its body.
  bool answer_arrived = false;
};

// https only, also after redirects (at most 5); host name checked; no proxy. The
// roots are the system's public set (on Windows its certificate store), or only those
// of ca_file when it is not empty.
std::expected<CloudAgent, std::string> create_cloud_agent(std::chrono::milliseconds overall_timeout,
                                                          const std::string& ca_file);

// GET url. A status of 400 or more fails with the HTTP client's text. The body is
// read through a bound: at most read_limit bytes are kept and the transfer stops
// there, so a body of read_limit bytes may have been longer.
std::expected<std::string, CloudError> cloud_get(CloudAgent& agent, const std::string& url, std::size_t read_limit);

}  // namespace olvio
