// Installation directories: per-user values override machine-wide ones value
// by value; BaseDirectory supplies what is not named.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "install/startup.h"

namespace fs = std::filesystem;

namespace {

class StartupFiles : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/startup-test-XXXXXX";
        dir_ = mkdtemp(tmpl);
        user_ = dir_ + "/user";
        machine_ = dir_ + "/machine";
    }
    void TearDown() override { fs::remove_all(dir_); }
    static void write(const std::string &path, const std::string &text) { std::ofstream(path) << text; }
    std::string read(const char *value)
    {
        std::string out;
        int n = startup_read_files(user_, machine_, "Directories", value, out);
        return n < 0 ? "<missing>" : out;
    }
    std::string dir_, user_, machine_;
};

TEST_F(StartupFiles, UserOverridesMachineValueByValue)
{
    write(machine_, "[Directories]\nBaseDirectory = /opt/prod\netc = /etc/vestiline\nshare = /usr/share/v\n");
    write(user_, "# mine\n[directories]\nshare = /home/u/share\n");
    EXPECT_EQ(read("share"), "/home/u/share");
    EXPECT_EQ(read("etc"), "/etc/vestiline");
    EXPECT_EQ(read("BaseDirectory"), "/opt/prod");
    EXPECT_EQ(read("bin"), "<missing>");
}

TEST_F(StartupFiles, MissingFilesAndSections)
{
    EXPECT_EQ(read("etc"), "<missing>");
    write(machine_, "[Other]\netc = /wrong\n");
    EXPECT_EQ(read("etc"), "<missing>");
    write(user_, "[Directories]\n[Next]\netc = /wrong\n");
    EXPECT_EQ(read("etc"), "<missing>");
}

TEST_F(StartupFiles, DirFromBaseDirectoryThroughUserFile)
{
    fs::create_directories(dir_ + "/xdg/vestiline/8.3");
    write(dir_ + "/xdg/vestiline/8.3/directories", "[Directories]\nBaseDirectory = /prod\nshare = /s\n");
    const char *old = getenv("XDG_CONFIG_HOME");
    std::string saved = old ? old : "";
    setenv("XDG_CONFIG_HOME", (dir_ + "/xdg").c_str(), 1);
    EXPECT_EQ(startup_user_file(), dir_ + "/xdg/vestiline/8.3/directories");
    EXPECT_EQ(startup_dir("etc"), "/prod/etc");
    EXPECT_EQ(startup_dir("share"), "/s");
    std::string path = "x";
    EXPECT_EQ(startup_find_dir("etc", path), 0);
    EXPECT_EQ(path, "/prod/etc");

    // Without BaseDirectory: only what is named is found, and the message
    // names both files.
    write(dir_ + "/xdg/vestiline/8.3/directories", "[Directories]\nshare = /s\n");
    if (access(VX_MACHINE_DIRECTORIES, F_OK) != 0) {
        EXPECT_EQ(startup_find_dir("etc", path), -1);
        EXPECT_EQ(path, "");
        std::string text = startup_missing_text("etc");
        EXPECT_NE(text.find("'etc'"), std::string::npos) << text;
        EXPECT_NE(text.find(dir_ + "/xdg/vestiline/8.3/directories"), std::string::npos) << text;
        EXPECT_NE(text.find(VX_MACHINE_DIRECTORIES), std::string::npos) << text;
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(startup_dir("etc"), ::testing::ExitedWithCode(2),
                    "Unable to obtain the installation directory 'etc'");
    }
    EXPECT_EQ(startup_find_dir("share", path), 0);
    EXPECT_EQ(path, "/s");
    if (old)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

} // namespace
