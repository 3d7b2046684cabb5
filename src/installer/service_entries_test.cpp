// Service and driver entries of a depot install, against the stand-in Service Control Manager:
// a fixture depot installed end to end with install_depot (services created with their start
// type, path text and argument list; console-user services and driver packages only recorded),
// the executables refused before anything is created, and a second install of the same depot.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/depot_install_test_support.h"
#include "installer/installation_file.h"
#include "installer/service_installer.h"
#include "standins/clock.h"
#include "standins/faults.h"
#include "standins/services.h"
#include "testing/pki/signing_fixtures.h"
#include "testing/pki/test_pki.h"
#include "testing/waits.h"

namespace norv::installer::test {
namespace {

namespace services = standins::services;
namespace pki = testing_support::pki;

// A depot "tools" carrying a service program and a kernel driver, both signed by the product's
// publisher (each file with its ".p7s" beside it), installed to the product's folder and the
// system folder; a system service with an argument holding a blank and a switch, a kernel
// driver with an argument, a console-user service, a plain program and two driver packages.
constexpr const char* kServicesSection = R"({
  "files": [{"source": "svc.exe", "destination": "{backend_root}"},
            {"source": "svc.exe.p7s", "destination": "{backend_root}"},
            {"source": "drv.sys", "destination": "{system_dir}\\drivers"},
            {"source": "drv.sys.p7s", "destination": "{system_dir}\\drivers"}],
  "launchables": [
    {"command": {"executable": "{backend_root}\\svc.exe", "arguments": ["--show"]}},
    {"service": "NorvSvc", "displayName": "Norrvale Service",
     "command": {"executable": "{backend_root}\\svc.exe", "arguments": ["-a", "/b", "two words"]}},
    {"service": "NorvDrv", "displayName": "Norrvale Driver", "asKernel": true,
     "command": {"executable": "{system_dir}\\drivers\\drv.sys", "arguments": ["--ignored"]}},
    {"service": "NorvUser", "asConsoleUser": true,
     "command": {"executable": "{backend_root}\\svc.exe", "arguments": ["--user"]}}],
  "driverPackages": [
    {"packageName": "norv-hid", "rebootNeeded": true,
     "drivers": [{"type": "INF", "source": "{depot}\\drivers\\x.inf", "hardwareId": "HID\\VID_1"},
                 {"type": "INF", "source": "{system_dir}\\y.inf"}]},
    {"packageName": "norv-audio", "drivers": [{"type": "INF", "source": "{depot}\\audio.inf"}]}]
})";

class ServiceEntriesTest : public DepotInstallTest {
 protected:
  void SetUp() override {
    DepotInstallTest::SetUp();
    sign_running_program();
    // The service program runs until it is killed, so that a start finds it running.
    root_.script("svc.exe",
                 nlohmann::json::parse(R"({"effects": [{"wait_event": {"name": "Global\\never_set"}}]})"));
  }
  void TearDown() override {
    // Started services run detached: end their processes so no test leaves one behind.
    for (const auto* name : {"NorvSvc", "NorvDrv", "NorvUser"})
      if (const auto record = services::read_record(name); record && record->process_id != 0)
        ::kill(static_cast<pid_t>(record->process_id), SIGKILL);
    DepotInstallTest::TearDown();
  }

  // standin-tool at `relative` below the root, signed by `signer` (none: unsigned).
  std::filesystem::path signed_tool(const std::filesystem::path& relative, const pki::Credential* signer) {
    const auto path = root_.install_tool(relative);
    if (signer != nullptr) pki::sign_file(path, *signer);
    return path;
  }

  void write_services_depot() {
    const auto& product = pki::SigningFixtures::shared().norrvale;
    signed_tool(fs::relative(depot_folder_ / "svc.exe", root_.path()), &product);
    signed_tool(fs::relative(depot_folder_ / "drv.sys", root_.path()), &product);
    write_manifest(kServicesSection);
  }

  static schema::Installer::Launchable service_launchable(const std::string& name,
                                                          const std::string& executable,
                                                          std::vector<std::string> arguments = {}) {
    schema::Installer::Launchable launchable;
    launchable.set_service(name);
    launchable.set_display_name(name + " display");
    launchable.mutable_command()->set_executable(executable);
    for (auto& argument : arguments) launchable.mutable_command()->add_arguments(std::move(argument));
    return launchable;
  }

  std::string in_backend(const std::string& relative) const {
    return (fs::path(backend_) / relative).string();
  }
  std::string system_dir() const { return norv::paths::system_dir(); }

  static std::vector<std::string> texts(const google::protobuf::RepeatedPtrField<std::string>& list) {
    return {list.begin(), list.end()};
  }

  standins::clock::virtual_time clock_ = standins::clock::use_virtual();
};

TEST_F(ServiceEntriesTest, ADepotsServicesAreCreatedAndItsServicesAndDriverPackagesRecorded) {
  write_services_depot();
  auto object = make_installer();
  ASSERT_TRUE(object->install_depot(depot(), {}, {}, true, nullptr));

  // The system service: automatic start, the quoted program and its arguments as written ("/b"
  // stays a switch), and the argument list the manager starts it with.
  const auto service = services::read_record("NorvSvc");
  ASSERT_TRUE(service);
  EXPECT_EQ(service->type, 0x10u);
  EXPECT_EQ(service->start, 2u);
  EXPECT_EQ(service->display_name, "Norrvale Service");
  const std::string program = in_backend("svc.exe");
  EXPECT_EQ(service->image_path, "\"" + program + "\" -a /b two words");
  EXPECT_EQ(service->image_argv, (std::vector<std::string>{program, "-a", "/b", "two words"}));
  // The kernel driver: its file alone, without quotes or arguments.
  const auto driver = services::read_record("NorvDrv");
  ASSERT_TRUE(driver);
  EXPECT_EQ(driver->type, 0x1u);
  EXPECT_EQ(driver->start, 2u);
  const std::string driver_file = (fs::path(system_dir()) / "drivers/drv.sys").string();
  EXPECT_EQ(driver->image_path, driver_file);
  // A console-user service is left to the launchable runner; the plain program is no service.
  EXPECT_FALSE(services::read_record("NorvUser"));

  const schema::Installation record = load_installation(installation_file());
  ASSERT_EQ(record.services_size(), 3);
  EXPECT_EQ(record.services(0).service(), "NorvSvc");
  EXPECT_FALSE(record.services(0).as_console_user());
  EXPECT_EQ(record.services(0).command().executable(), program);
  EXPECT_EQ(texts(record.services(0).command().arguments()),
            (std::vector<std::string>{"-a", "/b", "two words"}));
  EXPECT_EQ(record.services(1).service(), "NorvDrv");
  EXPECT_EQ(record.services(1).command().executable(), driver_file);
  EXPECT_EQ(texts(record.services(1).command().arguments()), std::vector<std::string>{"--ignored"});
  EXPECT_EQ(record.services(2).service(), "NorvUser");
  EXPECT_TRUE(record.services(2).as_console_user());

  ASSERT_EQ(record.drivers_size(), 2);
  EXPECT_EQ(record.drivers(0).package_name(), "norv-hid");
  EXPECT_TRUE(record.drivers(0).reboot_needed());
  ASSERT_EQ(record.drivers(0).drivers_size(), 2);
  EXPECT_EQ(record.drivers(0).drivers(0).source(), (depot_folder_ / "drivers/x.inf").string());
  EXPECT_EQ(record.drivers(0).drivers(0).hardware_id(), "HID\\VID_1");
  EXPECT_EQ(record.drivers(0).drivers(1).source(), (fs::path(system_dir()) / "y.inf").string());
  EXPECT_EQ(record.drivers(1).drivers(0).source(), (depot_folder_ / "audio.inf").string());
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Installing driver package norv-hid...\n"));
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Installing driver package norv-audio...\n"));

  // Started as SYSTEM, the service program gets "two words" as one argument.
  norv::windows::start_service("NorvSvc");
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !root_.journal("svc.exe").empty(); }));
  const auto journal = root_.journal("svc.exe");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["argv"], nlohmann::json({"-a", "/b", "two words"}));
  EXPECT_EQ(journal[0]["identity"], "SYSTEM");
}

TEST_F(ServiceEntriesTest, ASecondInstallRecordsServicesAndDriversAgainAndLeavesTheServicesAsTheyAre) {
  write_services_depot();
  auto object = make_installer();
  ASSERT_TRUE(object->install_depot(depot(), {}, {}, true, nullptr));
  const auto first = services::read_record("NorvSvc");
  ASSERT_TRUE(first);

  write_services_depot();
  testing_support::LogCapture log;
  ASSERT_TRUE(object->install_depot(depot(), {}, {}, true, nullptr));
  // The manager keeps the first services; the creation is refused with ERROR_SERVICE_EXISTS.
  EXPECT_TRUE(log.contains(spdlog::level::err, "CreateService failed w/err 0x00000431\n"));
  EXPECT_EQ(services::read_record("NorvSvc")->image_path, first->image_path);
  const schema::Installation record = load_installation(installation_file());
  EXPECT_EQ(record.services_size(), 6);
  EXPECT_EQ(record.services(3).service(), "NorvSvc");
  EXPECT_EQ(record.drivers_size(), 4);
  EXPECT_EQ(record.drivers(2).package_name(), "norv-hid");
}

TEST_F(ServiceEntriesTest, ARefusedExecutableLeavesNoServiceAndNoEntry) {
  const auto& fixtures = pki::SigningFixtures::shared();
  const std::string certificate_line =
      "Cannot install service 'NorvSvc', because it has invalid certificate or invalid metadata!\n";
  const std::string replaceable_line =
      "Cannot install service 'NorvSvc', because its executable can be replaced by other accounts!\n";
  const std::string folder = "Program Files/NorvCorvidaPlus/bin";
  struct Case {
    const char* what;
    const pki::Credential* signer;
    std::string executable;  // below the root; empty: the launchable has no command
    std::string writable;    // below the root: made writable by every account
    std::string line;
  } cases[] = {
      {"unsigned", nullptr, folder + "/svc.exe", "", certificate_line},
      {"another publisher", &fixtures.other_publisher, folder + "/svc.exe", "", certificate_line},
      {"no command", &fixtures.norrvale, "", "", certificate_line},
      {"a folder others may write", &fixtures.norrvale, folder + "/svc.exe", folder, replaceable_line},
      {"the product's folder others may write", &fixtures.norrvale, folder + "/svc.exe",
       "Program Files/NorvCorvidaPlus", replaceable_line},
      {"a file others may write", &fixtures.norrvale, folder + "/svc.exe", folder + "/svc.exe",
       replaceable_line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root_ / "Program Files/NorvCorvidaPlus");
    schema::Installer::Launchable launchable = service_launchable("NorvSvc", "");
    if (c.executable.empty()) {
      launchable.clear_command();
    } else {
      launchable.mutable_command()->set_executable((root_ / c.executable).string());
      signed_tool(c.executable, c.signer);
    }
    if (!c.writable.empty())
      ::chmod((root_ / c.writable).c_str(), fs::is_directory(root_ / c.writable) ? 0777 : 0757);

    auto object = make_installer();
    testing_support::LogCapture log;
    installer_test_access::install_service(*object, launchable, {});
    EXPECT_TRUE(log.contains(spdlog::level::err, c.line));
    EXPECT_FALSE(services::read_record("NorvSvc"));
    EXPECT_EQ(installer_test_access::record(*object).services_size(), 0);
  }
}

TEST_F(ServiceEntriesTest, AServiceTheManagerRefusesIsStillRecorded) {
  const auto program =
      signed_tool("Program Files/NorvCorvidaPlus/svc.exe", &pki::SigningFixtures::shared().norrvale);
  auto object = make_installer();
  // A standard user may not create services: the manager refuses, the entry stays for an uninstall.
  root_.run_as("bob");
  installer_test_access::install_service(*object, service_launchable("NorvSvc", program.string(), {"-v"}),
                                         {});
  root_.run_as("alice");
  EXPECT_FALSE(services::read_record("NorvSvc"));
  EXPECT_FALSE(log_.matching("failed w/err 0x00000005").empty());
  const auto& record = installer_test_access::record(*object);
  ASSERT_EQ(record.services_size(), 1);
  EXPECT_EQ(record.services(0).command().executable(), program.string());
}

TEST_F(ServiceEntriesTest, AServiceSeesOnlyItsOwnTagsAndNoDepotFolder) {
  const auto program =
      signed_tool("Program Files/NorvCorvidaPlus/svc.exe", &pki::SigningFixtures::shared().norrvale);
  auto object = make_installer();
  // "{depot}" has no folder here: an executable below it is not the depot's file.
  installer_test_access::install_service(*object, service_launchable("NorvDepot", "{depot}\\svc.exe"), {});
  EXPECT_FALSE(services::read_record("NorvDepot"));
  // A tag of the install's map reaches the arguments.
  installer_test_access::install_service(
      *object, service_launchable("NorvSvc", "{backend_root}\\svc.exe", {"--port={port}"}),
      install_tags{{{"{port}", "8"}}, {}});
  const auto service = services::read_record("NorvSvc");
  ASSERT_TRUE(service);
  EXPECT_EQ(service->image_argv, (std::vector<std::string>{program.string(), "--port=8"}));
  EXPECT_EQ(installer_test_access::record(*object).services_size(), 1);
}

TEST_F(ServiceEntriesTest, ADriverPackageWhoseSaveFailsIsSavedWithTheNext) {
  write_manifest(kServicesSection);
  auto object = make_installer();
  const schema::Installer section = this->section(kServicesSection);
  {
    // The first package's save meets a full volume: logged, and the second is still recorded.
    auto full = standins::faults::arm(standins::faults::fs_write, {.match = "*/installation.*", .times = 1});
    installer_test_access::record_driver_packages(*object, depot(), section);
  }
  EXPECT_TRUE(
      log_.contains(spdlog::level::err, "Failed to write installation to '" + installation_file() + "'\n"));
  const schema::Installation saved = load_installation(installation_file());
  ASSERT_EQ(saved.drivers_size(), 2);
  EXPECT_EQ(saved.drivers(0).package_name(), "norv-hid");
  EXPECT_EQ(saved.drivers(1).package_name(), "norv-audio");
}

}  // namespace
}  // namespace norv::installer::test
