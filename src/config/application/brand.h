#pragma once
// The brand of the installation: a short text asked from the maker's brand service on every
// call (no cache), through the system proxy when one applies, with `default_brand` ("Norrvale")
// for every answer that is not a usable brand.
//
// The request is HTTPS (certificate and host checked against the machine's trusted roots) and
// ends within 5000 ms however the server behaves. The brand goes into link names and registry
// texts, so only 1 to 64 ASCII letters, digits, blanks, ".", "-", "_" or "+" are accepted, and
// not "." or ".."; anything else (an empty body, a line break, another status than 200, no
// answer) gives the default. The address is the setting of service_settings.h; a setting that is
// not an https URL gives the default without a request.
//
// Blocks the calling thread; any thread may call it. Exceptions of proxy discovery or the HTTP
// client reach the caller.

#include <string>

namespace norv::configuration::application {

std::string current_brand();

// Whether `text` is usable as a brand (the rule above).
bool acceptable_brand(const std::string& text);

}  // namespace norv::configuration::application
