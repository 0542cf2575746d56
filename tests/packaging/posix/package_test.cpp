// The Debian package as packaging/build-deb makes it from the program just built: what it
// holds, with which modes, and a unit that systemd accepts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "support/child_process.h"
#include "support/temp_data_dir.h"

namespace lmc {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs the packaging script once for the suite, then has the tests examine the finished archive
// through dpkg-deb: its listing, its control files and its unpacked tree. The external programs
// are started through run, which hands back exit code, output and errors for the tests to judge.
// Static members of the fixture carry the build's result and the archive's path from
// SetUpTestSuite to the tests, which only read them and unpack into temporary directories of their
// own. SetUp looks at the build before each test, so a failed build ends the test there with the
// script's errors.
test::ChildResult run(const fs::path& program, std::vector<std::string> args,
                      std::map<std::string, std::optional<std::string>> env = {}) {
  test::ChildRun r;
  r.program = program;
  r.args = std::move(args);
  r.env = std::move(env);
  // Generous: each test program packages the program afresh, and a sanitizer build is large.
  r.timeout = std::chrono::seconds(280);
  return test::run_child(r);
}

class Package : public ::testing::Test {
 protected:
  // Nothing is asserted here: the result is stored whatever the exit code, and SetUp judges it.
  static void SetUpTestSuite() {
    out_ = new test::TempDataDir;
    const auto r = run(fs::path(LMC_SOURCE_DIR) / "packaging" / "build-deb",
                       {(out_->program_data() / "out").string(), LMC_CONNECTOR_EXE},
                       // The contents are what is checked; xz of a sanitizer build took minutes on 2 cores.
                       {{"LMC_DEB_COMPRESSION", "none"}});
    build_ = new test::ChildResult(r);
    // The script's whole standard output is taken as the package's path, less its trailing
    // newlines; any further line printed there would make a path that SetUp does not find.
    std::string path = r.out;
    while (!path.empty() && path.back() == '\n') path.pop_back();
    deb_ = new fs::path(path);
  }
  static void TearDownTestSuite() {
    delete deb_;
    delete build_;
    delete out_;
  }
  void SetUp() override {
    ASSERT_EQ(build_->exit_code, 0) << build_->err;
    ASSERT_TRUE(fs::exists(*deb_)) << build_->out;
  }

  static test::TempDataDir* out_;
  static test::ChildResult* build_;
  static fs::path* deb_;
};

test::TempDataDir* Package::out_ = nullptr;
test::ChildResult* Package::build_ = nullptr;
fs::path* Package::deb_ = nullptr;

TEST_F(Package, HoldsTheProgramUnitAndDataDirectoryWithTheirModes) {
  EXPECT_EQ(deb_->filename().string(), "lanternmoor-connector_3.3.0_amd64.deb");
  const auto listing = run("/usr/bin/dpkg-deb", {"-c", deb_->string()});
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  // "drwx------ root/root 0 2026-01-01 00:00 ./var/lib/Lanternmoor/"
  std::map<std::string, std::string> modes;
  std::istringstream lines(listing.out);
  // The groups are mode, owner and path without "./": the line above gives "drwx------",
  // "root/root" and "var/lib/Lanternmoor/".
  const std::regex entry(R"((\S+) (\S+)\s+\d+ \S+ \S+ \./(.*))");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, entry)) continue;
    // Checked for each entry that parses, not only for those expected below.
    EXPECT_EQ(m[2], "root/root") << line;
    std::string path = m[3];
    // Directories are listed with a final slash, which the expected paths leave out; the archive's
    // root "./" gives an empty path, hence the first test.
    if (!path.empty() && path.back() == '/') path.pop_back();
    modes[path] = m[1];
  }
  // A required subset: further entries in the package do not fail the test.
  const std::map<std::string, std::string> expected = {
      {"usr/bin/LanternmoorConnector", "-rwxr-xr-x"},
      {"lib/systemd/system/lanternmoor-connector.service", "-rw-r--r--"},
      {"etc/default/lanternmoor-connector", "-rw-------"},
      {"var/lib/Lanternmoor", "drwx------"},
      {"usr/share/doc/lanternmoor-connector/README.md", "-rw-r--r--"},
      {"usr/share/doc/lanternmoor-connector/policy.example.json", "-rw-r--r--"},
  };
  for (const auto& [path, mode] : expected) {
    SCOPED_TRACE(path);
    // Must come before modes[path], which would insert an empty mode for a missing path.
    ASSERT_TRUE(modes.count(path)) << listing.out;
    EXPECT_EQ(modes[path], mode);
  }
}

TEST_F(Package, DeclaresItsLibrariesAndInstallsTheServiceUser) {
  // With more than one field asked for, dpkg-deb puts the field's name before each value, which
  // the first match below relies on.
  const auto info = run("/usr/bin/dpkg-deb", {"-f", deb_->string(), "Package", "Depends"});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_THAT(info.out, HasSubstr("Package: lanternmoor-connector\n"));
  // The libraries come from the program itself, not from a list kept by hand.
  EXPECT_THAT(info.out, AllOf(HasSubstr("libodbc"), HasSubstr("libssl3"), HasSubstr("libboost-program-options"),
                              HasSubstr("adduser")));
  test::TempDataDir dir;
  const auto control = dir.program_data() / "control";
  ASSERT_EQ(run("/usr/bin/dpkg-deb", {"-e", deb_->string(), control.string()}).exit_code, 0);
  // Compared whole, so a second conffile has to be added here too.
  EXPECT_EQ(test::read_file(control / "conffiles"), "/etc/default/lanternmoor-connector\n");
  const auto postinst = test::read_file(control / "postinst");
  // The archive holds everything as root/root, so the data directory gets its owner only at
  // installation.
  EXPECT_THAT(postinst, AllOf(HasSubstr("adduser --system"), HasSubstr("chown lanternmoor:lanternmoor /var/lib/Lanternmoor")));
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    SCOPED_TRACE(script);
    // With -n the shell only parses the script; nothing is executed on the host.
    EXPECT_EQ(run("/bin/sh", {"-n", (control / script).string()}).exit_code, 0);
    EXPECT_NE(fs::status(control / script).permissions() & fs::perms::owner_exec, fs::perms::none);
  }
}

TEST_F(Package, ItsProgramRunsAndSystemdAcceptsItsUnit) {
  test::TempDataDir dir;
  const auto root = dir.program_data() / "root";
  // Only unpacks the files: no maintainer script runs and nothing is registered with dpkg.
  ASSERT_EQ(run("/usr/bin/dpkg-deb", {"-x", deb_->string(), root.string()}).exit_code, 0);
  const auto help = run(root / "usr/bin/LanternmoorConnector", {"--help"});
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_THAT(help.out, HasSubstr("--console"));

  const fs::path analyze = "/usr/bin/systemd-analyze";
  if (!fs::exists(analyze)) GTEST_SKIP() << "systemd-analyze is not installed; the unit was not verified";
  // verify also checks that the program exists, so the copy names the extracted one; unknown
  // settings only warn, hence the empty standard error.
  std::string unit_text = test::read_file(root / "lib/systemd/system/lanternmoor-connector.service");
  const std::string installed = "/usr/bin/LanternmoorConnector";
  // Also guards the replacement below, where a failed find would make replace throw.
  ASSERT_NE(unit_text.find("ExecStart=" + installed + " --console\n"), std::string::npos) << unit_text;
  unit_text.replace(unit_text.find(installed), installed.size(), (root / "usr/bin/LanternmoorConnector").string());
  const auto unit = dir.program_data() / "lanternmoor-connector.service";
  // The temporary stream closes at the end of this statement, so the unit is fully written before
  // systemd-analyze reads it.
  std::ofstream(unit) << unit_text;
  const auto verify = run(analyze, {"verify", "--man=no", unit.string()});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.err, "") << verify.err;
}

}  // namespace
}  // namespace lmc
