/*
 * Checks how the connector's state is worked out from a pid file and a JSON status record, and how
 * a machine-wide lock keeps a second instance out. The status tests write these files by hand or
 * through the real writers, using this test's own id as a live process and the id of a finished
 * shell as a dead one. Reading the status can also delete stale files, so the checks on files come
 * after the query. The lock tests start this same program again as a child and talk to it through
 * environment variables and small files in the temporary directory.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "app/json.h"
#include "local_state/instance_status.h"
#include "local_state/status_files.h"
#include "platform/files.h"
#include "platform/machine_lock.h"
#include "platform/process.h"
#include "support/temp_data_dir.h"

namespace lmc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_raw(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Polls for a condition with a generous bound; noisy machines start processes slowly.
template <typename Pred>
bool eventually(Pred pred, std::chrono::seconds bound = 60s) {
  // A steady clock keeps the bound right if the system time is changed. The condition is tried
  // before the time is looked at, so it runs at least once.
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The id of a shell that has run and been reaped: no process has it now (until the system
// hands it out again, which takes a full turn of the id space).
std::int64_t ended_pid() {
  // The call returns after the shell has ended, and the shell's own output is the only source of
  // its id. The number parse stops at the line end.
  auto r = platform::run_process({"sh", "-c", "echo $$"}, 60s);
  return std::stoll(r.out);
}

// Compared as dumped text in these tests, so the order of the keys matters as well as their
// values.
const Json kStopped = Json::parse(R"({"running": false, "connected": false, "status": "stopped"})");

class InstanceStatus : public ::testing::Test {
 protected:
  fs::path pid_file() const { return dir_.data_dir() / "connector.pid"; }
  fs::path record() const { return dir_.data_dir() / "connector.status"; }
  static std::string own_pid() { return std::to_string(platform::current_pid()); }
  test::TempDataDir dir_;
};

TEST_F(InstanceStatus, NoFilesIsStopped) {
  EXPECT_EQ(get_connector_status().dump(), kStopped.dump());
  EXPECT_FALSE(is_connector_running());
  EXPECT_FALSE(is_connector_connected());
  EXPECT_TRUE(read_status_file().empty());
}

TEST_F(InstanceStatus, RunningConnectorReportsItsRecord) {
  // Both writers record this test process, which is alive, so the status counts as current.
  write_pid_file();
  write_status_file("connected");
  const Json status = get_connector_status();
  const Json written = read_status_file();
  EXPECT_EQ(status.dump(), Json({{"running", true},
                                 {"connected", true},
                                 {"status", "connected"},
                                 {"version", "3.3.0"},
                                 {"timestamp", written["timestamp"]}})
                               .dump());
  EXPECT_TRUE(is_connector_running());
  EXPECT_TRUE(is_connector_connected());
}

TEST_F(InstanceStatus, RecordsOfALiveProcess) {
  const std::string pid = own_pid();
  struct Case {
    std::string record;
    std::string expected;
  };
  // Connected needs the exact status "connected" from a record whose pid is a live process. A
  // missing status reads as "unknown" while an explicit null stays null, and version is passed on
  // whatever its type. A pid given as a string is not accepted even when its digits are right.
  const Case cases[] = {
      // The tray after Stop: still running, not connected.
      {R"({"status": "stopped", "pid": )" + pid + R"(, "timestamp": "t", "version": "3.3.0"})",
       R"({"running":true,"connected":false,"status":"stopped","version":"3.3.0","timestamp":"t"})"},
      {R"({"pid": )" + pid + "}",
       R"({"running":true,"connected":false,"status":"unknown","version":null,"timestamp":null})"},
      {R"({"pid": )" + pid + R"(, "status": null})",
       R"({"running":true,"connected":false,"status":null,"version":null,"timestamp":null})"},
      {R"({"pid": )" + pid + R"(, "status": "connecting", "version": 3})",
       R"({"running":true,"connected":false,"status":"connecting","version":3,"timestamp":null})"},
      // Records that name no process, or are none.
      {R"({"status": "connected"})", kStopped.dump()},
      {R"({"status": "connected", "pid": 0})", kStopped.dump()},
      {R"({"status": "connected", "pid": null})", kStopped.dump()},
      {R"({"status": "connected", "pid": ")" + pid + R"("})", kStopped.dump()},
      {R"({"status": "connected", "pid": )" + std::to_string(ended_pid()) + "}", kStopped.dump()},
      {"[" + pid + "]", kStopped.dump()},
      {R"({"status": "connected", "pid": )" + pid, kStopped.dump()},  // met in the middle of a write
      {"", kStopped.dump()},
  };
  write_raw(pid_file(), " " + pid + "\r\n");  // white space around the id is ignored
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    write_raw(record(), c.record);
    EXPECT_EQ(get_connector_status().dump(), c.expected);
    // Even an unreadable record is kept while the pid file names a live process, since the writer
    // may be halfway through replacing it.
    EXPECT_TRUE(fs::exists(pid_file()) && fs::exists(record())) << "a live writer's files stay";
  }
}

TEST_F(InstanceStatus, StalePidFileTakesTheRecordWithIt) {
  // The whole content must be a usable id: "12ab" is not read as 12, and the 23-digit number does
  // not fit in 64 bits.
  for (const std::string& content : {std::to_string(ended_pid()), std::string("not a number"), std::string(),
                                     std::string("12ab"), std::string("-1"), std::string("99999999999999999999999")}) {
    SCOPED_TRACE(content);
    write_raw(pid_file(), content);
    // The record names a live process, so its removal below is owed to the pid file alone.
    write_raw(record(), R"({"status": "connected", "pid": )" + own_pid() + "}");
    EXPECT_EQ(get_connector_status().dump(), kStopped.dump());
    EXPECT_FALSE(fs::exists(pid_file()));
    EXPECT_FALSE(fs::exists(record()));
  }
}

TEST_F(InstanceStatus, RecordWithoutPidFileStays) {
  write_raw(record(), R"({"status": "connected", "pid": )" + std::to_string(ended_pid()) + "}");
  // With no pid file there is nothing to judge as stale, so the record stays although its process
  // has ended. The status query still reports stopped.
  cleanup_stale_files();
  EXPECT_EQ(get_connector_status().dump(), kStopped.dump());
  EXPECT_TRUE(fs::exists(record()));
}

TEST_F(InstanceStatus, UndeletablePidFileLeavesTheRecordAlone) {
  // Removing a folder that is not empty fails, and the record may go only once the pid file has
  // gone.
  fs::create_directories(pid_file() / "inner");  // a folder that cannot be removed as a file
  write_raw(record(), "{}");
  cleanup_stale_files();
  EXPECT_TRUE(fs::exists(record()));
}

TEST_F(InstanceStatus, AnotherLiveProcessThenItsEnd) {
  // A shell that records its id, then waits for a go-ahead file before it ends.
  const auto id_file = dir_.program_data() / "child.pid";
  const auto go = dir_.program_data() / "go";
  // run_process blocks until the shell ends, so it needs a thread of its own.
  std::thread child([&] {
    // The two paths arrive as $0 and $1 instead of being pasted into the script, so spaces in them
    // do no harm.
    platform::run_process({"sh", "-c", "echo $$ > \"$0\"; while [ ! -e \"$1\" ]; do sleep 0.05; done", id_file.string(),
                           go.string()},
                          120s);
  });
  // The shell creates the file before echo writes to it, so existence alone could yield an empty
  // id.
  ASSERT_TRUE(eventually([&] { return fs::exists(id_file) && fs::file_size(id_file) > 0; }));
  const std::string pid = test::read_file(id_file);
  write_raw(pid_file(), pid);
  write_raw(record(), R"({"status": "connected", "pid": )" + pid.substr(0, pid.find('\n')) + "}");
  EXPECT_TRUE(is_connector_connected());

  write_raw(go, "");
  // Once joined, the shell has ended and been waited for. Asking earlier could still find its id
  // in use.
  child.join();
  // This query is also what deletes the two files checked next.
  EXPECT_FALSE(is_connector_running());
  EXPECT_FALSE(fs::exists(pid_file()));
  EXPECT_FALSE(fs::exists(record()));
}

// --- The single-instance lock ----------------------------------------------------------------

// A child of this test program: takes the lock named in its environment, reports in a file,
// then holds the lock until told to die, and dies without releasing it.
TEST(SingleInstanceLockChild, DISABLED_TakeAndHold) {
  const char* name = std::getenv("LMC_TEST_LOCK_NAME");
  const char* dir = std::getenv("LMC_TEST_LOCK_DIR");
  // Both variables come from the parent test. Run by hand without them, the test has no lock to
  // take.
  if (name == nullptr || dir == nullptr) GTEST_SKIP();
  const InstanceLock lock(name);
  // Written atomically because the parent waits only for the file to exist and then reads it at
  // once.
  platform::write_file_atomically(fs::path(dir) / "answer", lock.acquired() ? "acquired" : "refused");
  if (!lock.acquired()) return;
  // The wait ends after 120 seconds even if the parent has gone, well within the 180 the parent
  // allows the child.
  eventually([&] { return fs::exists(fs::path(dir) / "die"); }, 120s);
  // SIGKILL runs no destructors, so InstanceLock gets no chance to release anything.
  std::raise(SIGKILL);
}

class SingleInstanceLock : public InstanceStatus {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    // The process id separates test programs running at the same time, and the counter separates
    // tests within one of them.
    name_ = "Global\\LmcTestLock-" + std::to_string(platform::current_pid()) + "-" + std::to_string(counter++);
    ::setenv("LMC_TEST_LOCK_NAME", name_.c_str(), 1);
    ::setenv("LMC_TEST_LOCK_DIR", dir_.program_data().c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    // The error code form does not throw if no lock file was ever made.
    fs::remove(platform::machine_lock_file(name_), ec);
  }
  // Starts the child; its exit code arrives in `exit_code` when it ends.
  std::thread start_child(int& exit_code) {
    // The thread writes through a reference, so the variable must outlive it and may be read only
    // after the join.
    return std::thread([&exit_code] {
      auto r = platform::run_process({platform::current_executable_path().string(), "--gtest_also_run_disabled_tests",
                                      "--gtest_filter=SingleInstanceLockChild.DISABLED_TakeAndHold"},
                                     std::chrono::seconds(180));
      exit_code = r.exit_code;
    });
  }
  std::string child_answer() {
    const auto answer = dir_.program_data() / "answer";
    if (!eventually([&] { return fs::exists(answer); })) return "(no answer)";
    auto text = test::read_file(answer);
    // Removed so that the answer of a second child cannot be mistaken for that of the first.
    fs::remove(answer);
    return text;
  }
  std::string name_;
};

TEST_F(SingleInstanceLock, HolderRefusesOthersUntilItIsKilled) {
  int exit_code = -1;
  auto holder = start_child(exit_code);
  // Waiting for this answer guarantees that the child has the lock before the attempts below.
  ASSERT_EQ(child_answer(), "acquired");
  write_pid_file();  // stands for the holder's files
  write_status_file("connected");
  // The temporary lock is destroyed at the end of the statement, so the destructor of a refused
  // lock is tested here too: it must not delete the holder's files.
  EXPECT_FALSE(InstanceLock(name_).acquired());
  EXPECT_FALSE(InstanceLock(name_).acquired()) << "still refused on a second attempt";
  EXPECT_TRUE(fs::exists(pid_file())) << "a refused lock leaves the holder's files alone";
  EXPECT_TRUE(fs::exists(record()));

  write_raw(dir_.program_data() / "die", "");
  holder.join();
  // A death by signal is reported as 128 plus the signal number, here 128 + 9 = 137.
  EXPECT_EQ(exit_code, 128 + SIGKILL) << "the holder died without releasing";
  EXPECT_TRUE(InstanceLock(name_).acquired());
}

TEST_F(SingleInstanceLock, HeldHereRefusesAnotherProcessUntilReleased) {
  // Kept in an optional so that the lock can be given up in the middle of the test with reset.
  std::optional<InstanceLock> held(std::in_place, name_);
  ASSERT_TRUE(held->acquired());
  write_raw(dir_.program_data() / "die", "");  // a child that gets the lock ends at once
  int exit_code = -1;
  auto first = start_child(exit_code);
  EXPECT_EQ(child_answer(), "refused");
  first.join();
  // A refused child returns normally before it reaches the kill, hence zero.
  EXPECT_EQ(exit_code, 0);

  held.reset();
  auto second = start_child(exit_code);
  EXPECT_EQ(child_answer(), "acquired");
  second.join();
}

TEST_F(SingleInstanceLock, TakingCleansUpAndTheEndRemovesTheFiles) {
  write_raw(pid_file(), std::to_string(ended_pid()));
  write_raw(record(), R"({"status": "connected"})");
  {
    const InstanceLock lock(name_);
    ASSERT_TRUE(lock.acquired());
    EXPECT_FALSE(fs::exists(pid_file()));
    EXPECT_FALSE(fs::exists(record()));

    // These name a live process, so stale cleanup would spare them. Their absence after the block
    // shows that the holder's destructor removes them.
    write_pid_file();
    write_status_file("stopped");
  }
  EXPECT_FALSE(fs::exists(pid_file()));
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_TRUE(InstanceLock(name_).acquired()) << "free again after the end";
}

}  // namespace
}  // namespace lmc
