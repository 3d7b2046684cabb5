// demo-machine: the plug-in installer's machine for scripts/demo, in the system root that
// NORV_SYSTEM_ROOT names (laid out by `standin-root init` first), and the demo's readers of the
// stand-ins' journals.
//
//   demo-machine lay-out <bin folder>  the payload with its host tools (copies of standin-tool
//                                      signed by the product's publisher under a demo CA the root
//                                      trusts), the host applications' folders (CEP, Illustrator
//                                      2022, Lightroom Classic), Office's add-in load-time values,
//                                      a signed copy of updater-standin with its script, and a
//                                      NEXT depository whose depot holds a signed product installer
//   demo-machine reports <skip>        the status reports the updater stand-in journaled, after
//                                      the first <skip>, one line each
//   demo-machine tools <skip>          the tool runs journaled, after the first <skip>
//   demo-machine count reports|tools   how many there are so far
//   demo-machine registry              every value below HKEY_LOCAL_MACHINE\SOFTWARE and HKEY_USERS,
//                                      one line each ("KEY\NAME = TYPE VALUE", long values cut), in
//                                      a stable order, for a before-and-after comparison
//   demo-machine service [<pid>]       the root's updater service, run in this process's place once
//                                      the program is judged; it ends with the process that started
//                                      it (demo_service.h), which <pid> names when given
//
// Like every program of the system, it judges its root as it starts and refuses one that another
// account could change (standins/system_root.h), whatever the command.

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "config/application/product_configuration.h"
#include "config/feature_flags/features.h"
#include "norv/common_protocol/updates.pb.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "platform/paths/paths.h"
#include "standins/identity.h"
#include "standins/journal.h"
#include "standins/layout_files.h"
#include "standins/registry_json.h"
#include "standins/system_root.h"
#include "testing/installer_harness/demo_service.h"
#include "testing/installer_harness/framework.h"
#include "testing/installer_harness/status_reports.h"
#include "testing/pki/signing_fixtures.h"
#include "testing/pki/test_pki.h"
#include "testing/plugin_payload/plugin_payload.h"

namespace {

namespace fs = std::filesystem;
namespace payload = testing_support::plugin_payload;
namespace pki = testing_support::pki;
namespace installer = testing_support::installer;

// Everything laid out gets the modes the product's set-up gives it, whatever the umask of the
// account that runs the demo (standins/layout_files.h).
void write_text(const fs::path& file, const std::string& text) { standins::layout::write_file(file, text); }

// Copies the multi-call tool to `target` (mode 0755) and signs it by the product's publisher.
void signed_tool(const fs::path& bin, const fs::path& target) {
  pki::install_signed_program(bin / "standin-tool", target, {pki::SigningFixtures::shared().norrvale});
}

void lay_out(const fs::path& bin) {
  const fs::path root = standins::root::path();
  const auto& signers = pki::SigningFixtures::shared();
  signers.trust_ca(root);

  // One version throughout: the Lightroom plug-in carries the version that PlugInVersion.ini
  // announces, as the CEP manifest and the add-ins do, so that after the demo's install no plug-in
  // needs an upgrade and an upgrade leaves every one as it stands.
  payload::Payload demo_payload;
  demo_payload.lightroom_version_table = payload::lightroom_version_table(demo_payload.version);
  payload::write_payload(root, demo_payload);
  const fs::path data = payload::data_folder(root);
  // Where the product's installer puts them (as testing/installer_harness/host_tools.h does).
  for (const char* tool : {"Plugins/VSTO/64bit/10.0/VSTOInstaller.exe", "Plugins/VSTO/vstor_redist.exe",
                           "Plugins/64/certmgr.exe"})
    signed_tool(bin, data / tool);
  signed_tool(bin, root / "Windows/System32/rundll32.exe");
  write_text(data / "Plugins/NorvCorvidaPlus.cer",
             pki::certificate_der(pki::make_ca({.common_name = "Norrvale Add-in Root"}).certificate_pem));

  payload::add_cep_host(root);
  payload::add_illustrator(root, 2022);
  payload::add_lightroom(root, 1);

  // Office keeps a load-time value per add-in it has loaded; an uninstall removes the add-in's.
  const std::string sid = standins::find_account("alice")->sid;
  nlohmann::json registry = nlohmann::json::object();
  for (const char* app : {"Excel", "PowerPoint", "Word"})
    registry["HKU\\" + sid + "\\Software\\Microsoft\\Office\\16.0\\" + app + "\\AddInLoadTimes"] = {
        {std::string("NorvCorvidaPlus") + app + "Addin", {{"binary", "0100000000000000"}}}};
  standins::registry_json::import_json(registry);

  // The updater service: a signed copy of the stand-in and its script (pipe, ready file).
  const fs::path service = root / installer::kDemoServiceProgram;
  pki::install_signed_program(bin / "updater-standin", service, {signers.norrvale});
  const nlohmann::json script = {{"pipe", installer::kUpdaterPipe},
                                 {"ready_file", (service.parent_path() / "updater-standin.ready").string()}};
  write_text(root / installer::kDemoServiceScript, script.dump(2));

  // A downloaded update: the NEXT depository (build 101) with the product depot, whose manifest
  // names its installer, a signed program.
  const fs::path depot = root / "ProgramData/NorvCorvidaPlus/depots/101/norvcorvidaplus";
  signed_tool(bin, depot / "setup.exe");
  write_text(depot / "manifest.json",
             R"({"installer": {"installer": {"executable": "{depot}/setup.exe", "arguments": ["/S"]}}})");
  norv::util::feature_flags::features::create_if_absent();
  norv::protocol::updates::Depository next;
  next.set_build_id("101");
  auto* entry = next.add_depots();
  entry->set_name("norvcorvidaplus");
  entry->set_state(norv::protocol::updates::Depot::PRESENT);
  entry->set_local_folder(depot.string());
  entry->add_files("manifest.json");
  auto storage = std::make_shared<norv::pipeline::pipeline_file_storage>(
      norv::configuration::application::make_pipeline_configuration());
  storage->prepare();
  storage->store_next_depository(next);
  norv::util::feature_flags::features::destroy();
}

const char* status_name(int status) {
  static const char* const names[] = {"PLUGIN_INSTALL_COMPLETED", "PLUGIN_INSTALL_ABORTED",
                                      "PLUGIN_INSTALL_FAILED", "ALL_OPERATIONS_COMPLETED",
                                      "PLUGIN_INSTALL_IN_PROGRESS"};
  return status >= 0 && status < 5 ? names[status] : "UNDECODABLE";
}

const char* operation_name(int operation) {
  static const char* const names[] = {"INVALID", "UNINSTALL", "INSTALL", "UPDATE"};
  return operation >= 0 && operation < 4 ? names[operation] : "?";
}

void print_reports(std::size_t skip) {
  const auto reports = installer::reports_from_journal();
  for (std::size_t i = skip; i < reports.size(); ++i) {
    const auto& r = reports[i];
    std::printf("    report: %s, \"%s\", %s, guid \"%s\"\n", status_name(r.status), r.text.c_str(),
                operation_name(r.operation), r.guid.c_str());
  }
}

void print_tools(std::size_t skip) {
  const auto runs = standins::journal::read("tools.jsonl");
  for (std::size_t i = skip; i < runs.size(); ++i) {
    std::printf("    tool run: %s", runs[i].value("tool", std::string("?")).c_str());
    for (const auto& argument : runs[i].value("argv", nlohmann::json::array()))
      std::printf(" %s", argument.dump().c_str());
    std::printf(" (as %s)\n", runs[i].value("identity", std::string("?")).c_str());
  }
}

void print_registry() {
  constexpr std::size_t kLongest = 72;
  for (const char* hive : {"HKEY_LOCAL_MACHINE\\SOFTWARE", "HKEY_USERS"}) {
    const nlohmann::json keys = standins::registry_json::export_json(hive);
    for (const auto& [key, values] : keys.items()) {
      for (const auto& [name, typed] : values.items()) {
        for (const auto& [type, value] : typed.items()) {
          std::string text = value.is_string() ? value.get<std::string>() : value.dump();
          if (text.size() > kLongest) text = text.substr(0, kLongest) + "...";
          std::printf("%s\\%s = %s %s\n", key.c_str(), name.c_str(), type.c_str(), text.c_str());
        }
      }
    }
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: demo-machine lay-out <bin folder> | reports <skip> | tools <skip> | count "
               "reports|tools | registry | service [<pid>]\n");
  return 2;
}

// The process id given for `service`, or nothing when the text is not one.
std::optional<pid_t> process_id(const std::string& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return static_cast<pid_t>(std::stol(text));
}

}  // namespace

int main(int argc, char** argv) {
  if (!standins::root::usable_at_start("demo-machine")) return 1;
  if (argc >= 2 && argc <= 3 && std::string(argv[1]) == "service") {
    const std::optional<pid_t> parent = argc == 3 ? process_id(argv[2]) : std::nullopt;
    if (argc == 3 && !parent) return usage();
    return installer::run_demo_service_in_place(standins::root::path(), parent);
  }
  // The demo shows what the plug-in installer does, not this helper's own records.
  spdlog::set_level(spdlog::level::off);
  if (argc == 2 && std::string(argv[1]) == "registry") {
    try {
      print_registry();
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "demo-machine: %s\n", e.what());
      return 1;
    }
  }
  if (argc < 3) return usage();
  const std::string command = argv[1];
  const std::string argument = argv[2];
  try {
    if (command == "lay-out") {
      lay_out(argument);
    } else if (command == "reports") {
      print_reports(std::stoul(argument));
    } else if (command == "tools") {
      print_tools(std::stoul(argument));
    } else if (command == "count" && argument == "reports") {
      std::printf("%zu\n", installer::reports_from_journal().size());
    } else if (command == "count" && argument == "tools") {
      std::printf("%zu\n", standins::journal::read("tools.jsonl").size());
    } else {
      return usage();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo-machine: %s\n", e.what());
    return 1;
  }
  return 0;
}
