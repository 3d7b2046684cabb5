#include "logging/configuration.h"

#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "foundation/filesystem/operations.h"
#include "testing/temp_system_root.h"

namespace norv::logging {
namespace {

class ConfigurationTest : public testing_support::SystemRootTest {};

TEST_F(ConfigurationTest, EmptyLogPathGivesTheDefaultUnderTheTemporaryFolder) {
  // The temporary folder is shared with every other program here, so the application name is
  // this process's own: a folder left by another run cannot hide one created by this test.
  const std::string application = "corvidaplus" + std::to_string(getpid());
  const Configuration config("plugin_installer", application, LogToConsole | InMemoryLogs, "", "", {}, 2,
                             DefaultLogPattern);
  const norv::filesystem::path log_file(config.GetLogFilePath());
  EXPECT_EQ(log_file.parent_path(),
            norv::filesystem::temp_directory_path() / ("com.norv." + application + ".plugin_installer.logs"));
  EXPECT_TRUE(std::regex_match(
      log_file.filename().string(),
      std::regex("20[0-9]{6}T[0-9]{6}-plugin_installer-" + std::to_string(getpid()) + "\\.log")))
      << log_file.string();
  EXPECT_FALSE(norv::filesystem::exists(log_file.parent_path()));  // nothing is created here

  EXPECT_EQ(config.GetOptions(), 0x44u);
  EXPECT_EQ(config.GetPattern(), "[%Y-%m-%d] [%T.%e] [%n:%t] [%l] [%s:%#] [%o ms] %v");
  EXPECT_FALSE(config.GetFlushLevel().has_value());
  EXPECT_EQ(config.GetRingBufferCapacity(), 10000u);
}

TEST_F(ConfigurationTest, GivenValuesStayAsTheyAre) {
  Configuration config("agent", "app", LoggingEnabled, "/var/log/x.log", "/state.json", {"/a", "/b"}, 2,
                       "%v");
  EXPECT_EQ(config.GetLogFilePath(), "/var/log/x.log");
  EXPECT_EQ(config.GetStateFilePath(), "/state.json");
  EXPECT_EQ(config.GetExtraLogPaths(), (std::vector<std::string>{"/a", "/b"}));

  std::string order;
  config.AddFilters({[&](std::string&) { order += "1"; }, [&](std::string&) { order += "2"; }});
  config.AddFilters({[&](std::string&) { order += "3"; }});
  std::string text;
  for (const auto& filter : config.GetFilters()) filter(text);
  EXPECT_EQ(order, "123");
}

TEST(MakeLogFileNameTest, UtcTimeNameAndProcessId) {
  EXPECT_EQ(MakeLogFileName("plugin_installer", 1714571112, 4242),
            "20240501T134512-plugin_installer-4242.log");
  // Within one second the same process gets the same name.
  const std::time_t now = std::time(nullptr);
  EXPECT_EQ(MakeLogFileName("x", now, 1), MakeLogFileName("x", now, 1));
}

}  // namespace
}  // namespace norv::logging
