// The logger's sinks, categories and failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/log.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace {
// Each test logs to a folder of its own, named after the process id and the test, so runs side by
// side don't share a log file. Sinks and categories are globals that a test sets itself and
// TearDown clears.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("pomrex-log-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    SetProgramFilesDir(dir.c_str());
  }
  void TearDown() override {
    logSinks = 0;
    logCategories = 0;
    SetProgramFilesDir(".");
    fs::remove_all(dir);
  }
  std::string FileText() {
    // The file is opened afresh on each call; if it doesn't exist, the result is an empty string.
    std::ifstream f(dir / LOG_FILE_NAME);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  fs::path dir;
};

TEST_F(LogTest, NoSinksWritesNothing) {
  logSinks = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(LogMessage("\n hello %d\n", 1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(fs::exists(dir / LOG_FILE_NAME));
}

TEST_F(LogTest, ConsoleSinkPrintsTheTextAsIs) {
  logSinks = LOG_SINK_CONSOLE;
  testing::internal::CaptureStdout();
  EXPECT_EQ(LogMessage("a=%d", 5), 0) << "the file sink is off";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "a=5");
}

TEST_F(LogTest, FileSinkAppendsEachMessageAndCountsItsCharacters) {
  logSinks = LOG_SINK_FILE;
  // The return value counts characters written to the file, line breaks included: "\n one\n" is 1
  // + 4 + 1 = 6, and "two x\n" is 6 after formatting.
  EXPECT_EQ(LogMessage("\n one\n"), 6);
  EXPECT_EQ(LogMessage("two %s\n", "x"), 6);
  EXPECT_EQ(FileText(), "\n one\ntwo x\n");
}

TEST_F(LogTest, AMissingFolderFailsEveryMessageOnTheConsole) {
  logSinks = LOG_SINK_FILE;
  // The folder is never created, so the file can't be opened. The complaint reaches the console
  // although that sink is off, and it is repeated for each lost message.
  SetProgramFilesDir((dir / "missing").c_str());
  testing::internal::CaptureStdout();
  EXPECT_EQ(LogMessage("lost\n"), -1);
  EXPECT_EQ(LogMessage("lost again\n"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Can not open log file!\n\nCan not open log file!\n\n");
}

TEST_F(LogTest, CategoriesGateTheirLinesOnly) {
  logSinks = LOG_SINK_FILE;
  logCategories = 0x10 | 0x100;
  LogCat(LOG_CAT_LIFE, "a");
  LogCat(LOG_CAT_ERROR, "b");
  LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "c");  // either bit enables a two-bit category
  LogMessage("d");           // no category: the sinks alone decide
  EXPECT_EQ(FileText(), "acd");
}

TEST_F(LogTest, ConsoleLinesIgnoreTheSinks) {
  logSinks = LOG_SINK_FILE;
  testing::internal::CaptureStdout();
  // The console sink is off here and the line still appears, with a line break added by
  // LogConsoleLine.
  LogConsoleLine("tunnel %d", 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "tunnel 3\n");
  EXPECT_FALSE(fs::exists(dir / LOG_FILE_NAME));
}
}  // namespace
