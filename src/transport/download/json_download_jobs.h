#pragma once
// The two document jobs of an update check:
//
//   short_json_download_job  the update document ("update.json"): the offered build id, handed
//                            to the check group (set_build_id);
//   long_json_download_job   the details document ("details.json"): the build whole, turned into
//                            a Depository and handed to the details group (set_details).
//
// A document that is not JSON is taken to be in the encrypted form (details_cipher.h) under the
// channel password and read again. Every failure is reported once to the pipeline (set_error)
// with its code: the download result, 600 or 602 for the update document, 700 to 703 for the
// details document; a failure never stops the group's batch, which still ends with one call to
// the pipeline. Both jobs download to memory with the document retry policy (5, 10, 20 ticks of
// one second, three retries).
//
// Threads: the results are read on the downloader worker that ran the job.

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "transport/download/pipeline_download_job.h"

namespace norv::pipeline {

class short_json_download_job : public pipeline_download_job {
 public:
  short_json_download_job(std::weak_ptr<pipeline_download_context> context, const std::string& url,
                          const std::map<std::string, std::string>& headers);

  // Reads the update document and gives its build id to the check group.
  void process_short_json(const std::string& text);

 protected:
  void on_download_complete(std::int32_t result) override;
};

class long_json_download_job : public pipeline_download_job {
 public:
  long_json_download_job(std::weak_ptr<pipeline_download_context> context, const std::string& url,
                         const std::map<std::string, std::string>& headers);

  // Reads the details document and gives the result to the details group.
  void process_long_json(const std::string& text);
  // The details document as a result; no value after a failure, which is reported to the pipeline.
  std::optional<update_details_result> get_details(const std::string& text);

 protected:
  void on_download_complete(std::int32_t result) override;
};

// What the two documents share; exposed for the jobs and their tests.
namespace documents {

// A member of the wrong JSON type where the document reader converts numbers itself; handled as
// the JSON library's own type errors are.
class json_type_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A document that is JSON in neither its plain nor its encrypted form (or nests deeper than 64
// levels, or holds a number beyond a double's range); handled as the JSON library's parse errors.
class json_syntax_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Validation of the update document's required members: empty when it passes, else the message.
std::string validate_short_json(const nlohmann::json& document);
// "buildId" as a signed 32-bit number (booleans 0 or 1, fractions truncated toward zero, larger
// integers keep their low 32 bits); throws json_type_error for any other type.
std::int32_t read_build_id(const nlohmann::json& value);

}  // namespace documents

}  // namespace norv::pipeline
