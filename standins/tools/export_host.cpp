// export-host: the outside host of libquillet2.so, as the product's installer would be. It loads
// the library (dlopen with RTLD_NOW | RTLD_LOCAL), calls the exports its command line names, in
// order, and prints each result as one JSON line, freeing text results with the library's
// SysFreeString:
//
//   export-host <library> <call>...
//     get_geographic_location | get_uninstall_temp_folder | launch_updater_install |
//     prepare_updater_folder | initialize_installer_logger=<folder> |
//     launch_updater_install_with_argument[=<argument>]   (without "=": a null argument)
//
//   {"call": "<name>", "result": "<text>"}   text results, as UTF-8; "valid": false when the
//                                            BSTR is not valid UTF-16 (the result is then "")
//   {"call": "<name>", "result": true}       truth results
//
// The JSON lines are the only output on the standard output: whatever the library itself writes
// there (a console log sink) goes to the standard error instead.
//
// Texts on the command line are UTF-8; the logger's folder is handed over as UTF-16. Exit code 0
// after the last call, 2 for a bad command line or a library or export that cannot be found. A
// call that crashes the process ends it there; the lines before it are already written.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "standins/system_root.h"
#include "standins/utf.h"

namespace {

using BSTR = char16_t*;
using text_export = BSTR (*)();
using text_argument_export = BSTR (*)(const char16_t*);
using truth_export = bool (*)();
using truth_argument_export = bool (*)(const char*);
using free_function = void (*)(BSTR);
using length_function = std::uint32_t (*)(BSTR);

int usage(const std::string& problem) {
  std::cerr << "export-host: " << problem << "\n"
            << "usage: export-host <library> <export>[=<argument>]...\n";
  return 2;
}

// The loaded library; it stays loaded until the process ends, as the state its exports made
// (and any thread of it) lives that long.
class library {
 public:
  explicit library(void* handle) : handle_(handle) {}

  template <typename Function>
  Function find(const std::string& name) const {
    return reinterpret_cast<Function>(::dlsym(handle_, name.c_str()));
  }

 private:
  void* handle_;
};

// The BSTR as a JSON line, then freed by the library.
nlohmann::json text_result(const std::string& call, BSTR text, length_function length,
                           free_function release) {
  nlohmann::json line = {{"call", call}};
  if (text == nullptr) {
    line["result"] = nullptr;
    return line;
  }
  const std::u16string_view units(text, length(text));
  const auto wide = standins::utf::from_utf16(units);
  const auto utf8 = wide ? standins::utf::to_utf8(*wide) : std::nullopt;
  line["result"] = utf8.value_or(std::string{});
  if (!utf8) line["valid"] = false;
  release(text);
  return line;
}

// The results' own stream: the original standard output, while descriptor 1 becomes a copy of
// the standard error for everyone else.
FILE* results_stream() {
  const int results = ::dup(1);
  if (results < 0 || ::dup2(2, 1) < 0) return nullptr;
  return ::fdopen(results, "w");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("no library named");
  // The library's exports judge the root again; refused here, nothing of it is loaded.
  if (!standins::root::usable_at_start("export-host")) return 1;
  std::cout.flush();
  FILE* const results = results_stream();
  if (results == nullptr) return usage("cannot set the output up");
  void* handle = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return usage(std::string("cannot load ") + argv[1] + ": " + ::dlerror());
  library loaded(handle);
  const auto release = loaded.find<free_function>("SysFreeString");
  const auto length = loaded.find<length_function>("SysStringLen");
  if (release == nullptr || length == nullptr) return usage("the library lacks the BSTR functions");

  for (int index = 2; index < argc; ++index) {
    const std::string call = argv[index];
    const auto equals = call.find('=');
    const std::string name = call.substr(0, equals);
    const std::optional<std::string> argument =
        equals == std::string::npos ? std::nullopt : std::optional(call.substr(equals + 1));
    nlohmann::json line;
    if (name == "get_geographic_location" || name == "get_uninstall_temp_folder") {
      const auto function = loaded.find<text_export>(name);
      if (function == nullptr) return usage("no export " + name);
      line = text_result(name, function(), length, release);
    } else if (name == "initialize_installer_logger") {
      const auto function = loaded.find<text_argument_export>(name);
      if (function == nullptr) return usage("no export " + name);
      const auto wide = standins::utf::to_wide(argument.value_or(""));
      const auto folder = wide ? standins::utf::to_utf16(*wide) : std::nullopt;
      if (!folder) return usage("the folder is not valid UTF-8");
      line = text_result(name, function(folder->c_str()), length, release);
    } else if (name == "launch_updater_install" || name == "prepare_updater_folder") {
      const auto function = loaded.find<truth_export>(name);
      if (function == nullptr) return usage("no export " + name);
      line = {{"call", name}, {"result", function()}};
    } else if (name == "launch_updater_install_with_argument") {
      const auto function = loaded.find<truth_argument_export>(name);
      if (function == nullptr) return usage("no export " + name);
      line = {{"call", name}, {"result", function(argument ? argument->c_str() : nullptr)}};
    } else {
      return usage("unknown export " + name);
    }
    std::fprintf(results, "%s\n", line.dump().c_str());
    std::fflush(results);
  }
  return 0;
}
