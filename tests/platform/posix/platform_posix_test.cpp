/*
 * Runs the POSIX process, file, machine id and lock name functions against the real system, with
 * real shells, signals and temporary folders. Expected values come from what the shell commands
 * print or from the files left behind. Several tests depend on timing, so their short waits and
 * long limits belong together.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/machine_lock.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/temp_data_dir.h"
#include "platform/posix/directory_listing.h"

namespace lmc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::names_in;

// Both amounts are far larger than a pipe holds, so the child blocks unless both streams are read
// while it runs. Comparing whole strings also catches lost or mixed output.
TEST(RunProcess, CapturesLargeOutputOnBothStreamsWithoutStalling) {
  // Standard error is filled first: a reader that drains standard output to its end before
  // it looks at standard error waits for ever.
  auto r = platform::run_process(
      {"sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero | tr '\\0' o; exit 3"}, 120s);
  ASSERT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, std::string(3000000, 'e'));
  EXPECT_EQ(r.out, std::string(2000000, 'o'));
}

TEST(RunProcess, TimeOutEndsTheChildAndWhatItStarted) {
  const auto start = std::chrono::steady_clock::now();
  // The background sleep holds the output pipes too; ending only the shell would leave us
  // waiting for it.
  auto r = platform::run_process({"sh", "-c", "echo early; sleep 600 & sleep 600"}, 300ms);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  // Output that arrived before the time limit is kept.
  EXPECT_EQ(r.out, "early\n");
  // Far above the 300 ms limit to allow for a slow machine, yet far below the 600 s for which the
  // sleeps would hold the pipes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 120s);
}

TEST(RunProcess, ArgumentsPassUnchangedAndStdinIsEmpty) {
  // The "sh" after the script becomes $0 and the rest become "$@". printf repeats its format for
  // each argument, so the empty one shows as a bare "|", and $HOME stays unexpanded. cat then ends
  // at once if standard input is empty.
  auto r = platform::run_process({"sh", "-c", "printf '%s|' \"$@\"; cat", "sh", "a b", "", "$HOME", "\"q\""}, 60s);
  EXPECT_FALSE(r.timed_out) << "cat waited for input";
  EXPECT_EQ(r.out, "a b||$HOME|\"q\"|");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(RunProcess, MissingProgramIsNotStarted) {
  // A bare name searched for in PATH, an absolute path, and an empty list with no program at all.
  for (const std::vector<std::string>& argv : {std::vector<std::string>{"lmc-no-such-program-xyz"},
                                               std::vector<std::string>{"/nonexistent/tool", "x"},
                                               std::vector<std::string>{}}) {
    auto r = platform::run_process(argv, 10s);
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(ProcessExists, LiveEndedAndUnreapedProcesses) {
  EXPECT_TRUE(platform::process_exists(platform::current_pid()));
  EXPECT_TRUE(platform::process_exists(1));  // another user's process still exists
  // To kill(), 0 and -1 mean groups of processes, not one process, and 1 << 40 does not fit a
  // 32-bit id: cut down, it would become 0.
  for (std::int64_t bad : {0LL, -1LL, 1LL << 40}) EXPECT_FALSE(platform::process_exists(bad));

  // The shell prints its own id and has ended by the time run_process returns. stoll ignores the
  // newline after the number.
  const auto ended = std::stoll(platform::run_process({"sh", "-c", "echo $$"}, 60s).out);
  EXPECT_FALSE(platform::process_exists(ended));

  // A child that has ended while its parent (here `sleep`, which never waits) has not reaped
  // it: it runs no more, though the system still keeps its id.
  test::TempDataDir dir;
  const auto id_file = dir.program_data() / "zombie";
  std::thread parent([&] {
    // The shell notes the id of its background sleep and then turns into `sleep 3` through exec,
    // staying its parent. The path arrives as $0, so it needs no quoting inside the script.
    platform::run_process({"sh", "-c", "sleep 0.1 & echo $! > \"$0\"; exec sleep 3", id_file.string()}, 60s);
  });
  while (!fs::exists(id_file) || fs::file_size(id_file) == 0) std::this_thread::sleep_for(10ms);
  const auto zombie = std::stoll(test::read_file(id_file));
  // One second falls between the child's end at about 0.1 s and the parent's at about 3 s, when
  // the child is a zombie.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(platform::process_exists(zombie));
  parent.join();
}

TEST(MachineSerial, IsTheTrimmedMachineId) {
  // Extraction with >> stops at white space, so id lacks the file's final newline.
  std::ifstream in("/etc/machine-id");
  std::string id;
  if (!(in >> id)) GTEST_SKIP() << "no /etc/machine-id";
  EXPECT_EQ(platform::machine_serial(), id);
}

TEST(FileWrites, AtomicWriteReplacesWithExactModeAndLeavesNoTemporary) {
  test::TempDataDir dir;
  const auto target = dir.program_data() / "f";
  std::ofstream(target) << "old content that is longer";
  // Wide permissions on the old file show whether the new one takes the requested mode or inherits
  // this one.
  fs::permissions(target, fs::perms::all);
  platform::write_file_atomically(target, "new", platform::FileAccess::owner_only);
  EXPECT_EQ(test::read_file(target), "new");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Zero, carriage return and newline bytes must pass through unchanged. Without an access
  // argument, group and others still may not write.
  platform::write_file_atomically(target, std::string("\0\r\n", 3));
  EXPECT_EQ(test::read_file(target), std::string("\0\r\n", 3));
  EXPECT_EQ((fs::status(target).permissions() & (fs::perms::group_write | fs::perms::others_write)), fs::perms::none);
  EXPECT_EQ(names_in(dir.program_data()), std::vector<std::string>{"f"});

  EXPECT_THROW(platform::write_file_atomically(dir.program_data() / "no" / "f", "x"), fs::filesystem_error);
  fs::create_directory(dir.program_data() / "d");
  EXPECT_THROW(platform::write_file_atomically(dir.program_data() / "d", "x"), fs::filesystem_error);
  // Neither failed write, into a missing folder or over a directory, leaves a temporary behind.
  EXPECT_EQ(names_in(dir.program_data()), (std::vector<std::string>{"d", "f"}));
}

TEST(MachineLock, FileNameDropsTheNameSpaceAndUnsafeCharacters) {
  // The folder is taken from a harmless name, so the cases test only the file name and that no
  // input leads out of this folder.
  const auto folder = platform::machine_lock_file("x").parent_path();
  // A "Global\" or "Local\" prefix is dropped, and slashes, backslashes and spaces become '_'. A
  // name that begins with a dot gets "lock" in front, as in "lock.._.._etc_passwd.lock", and an
  // empty name becomes "lock" itself.
  const std::pair<const char*, const char*> cases[] = {
      {"Global\\LanternmoorConnectorMutex", "LanternmoorConnectorMutex.lock"},
      {"Local\\a.b-c_d", "a.b-c_d.lock"},
      {"../../etc/passwd", "lock.._.._etc_passwd.lock"},
      {"Global\\with space\\and/slash", "with_space_and_slash.lock"},
      {"", "lock.lock"},
  };
  for (const auto& [name, file] : cases) EXPECT_EQ(platform::machine_lock_file(name), folder / file) << name;
}

}  // namespace
}  // namespace lmc
