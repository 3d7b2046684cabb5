#pragma once
// norv::pipl: in which region is this machine? A short region code as text ("US", "CN", "DE").
//
// Two answers behind one interface: DefaultRegionService asks the maker's geo-location service
// (HTTPS, 5000 ms for the whole request), FeatureFlagRegionService reads the flag
// "pipl_cn_enabled". make_region_service chooses as the exported region function does: the flag
// service when the flag store holds the name at all, whatever its value, else the web lookup.
//
// Services keep no state; each call makes its own request on the calling thread and blocks it.
// Nothing throws to the caller: a failed lookup is logged at warning level and answers "".

#include <chrono>
#include <memory>
#include <string>

#include "foundation/expected.h"

namespace norv::pipl {

class IPiplRegionService {
 public:
  virtual ~IPiplRegionService() = default;
  virtual std::string GetRegion() = 0;
};

class DefaultRegionService : public IPiplRegionService {
 public:
  // The service's region, or "" after the warning "Region service error: <message>".
  std::string GetRegion() override;
};

class FeatureFlagRegionService : public IPiplRegionService {
 public:
  // "CN" when the flag is on, else "US" (also when it, or the flag store, is absent).
  std::string GetRegion() override;
};

// One GET of the geo-location service (the setting of service_settings.h) with the headers
// "content-type: application/json; charset=utf-8" and "user-agent: norv-geo-cvplus", whatever the
// status: the member "region" of a JSON object (a string), "" for JSON without it, or an error
// ("Request failed: ..." or "JSON parse failed: ..."), code 0. A transport failure is also
// reported to crash reporting. An address that is not https is refused without a request.
utils::Expected<std::string> retrieve_region(std::chrono::milliseconds timeout);

std::unique_ptr<IPiplRegionService> make_region_service();

}  // namespace norv::pipl
