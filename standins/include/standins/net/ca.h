#pragma once
// Trust for every libcurl user of the system (cprlite, WinHTTP, proxy scripts, the downloader).
//
// Windows trusts its machine Root store; here that store is <root>/.system/trust/root/*.pem.
// apply_ca gives a transfer those certificates (as an in-memory bundle, rebuilt when the folder
// changes) and keeps the operating system's certificate folder as a second source, for the
// transfer and for an HTTPS proxy. It also switches peer and host verification on: no switch of
// this layer ever turns them off. Any thread may call it.

#include <curl/curl.h>

namespace standins::net {

// CURLE_OK, or the code of the first option libcurl refused.
CURLcode apply_ca(CURL* curl);

// curl_global_init, once per process, before the first handle is made.
void ensure_curl_initialized();

}  // namespace standins::net
