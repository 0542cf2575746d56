// The journal and the counters fed from several threads at once, as the connector's loop, a
// stop from another thread and a scrape can: every line written once and whole, every count kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/json.h"
#include "cloud_link/audit_journal.h"
#include "cloud_link/telemetry.h"
#include "support/background_run.h"

namespace lmc {
namespace {

TEST(TelemetryConcurrency, LinesAndCountsFromSeveralThreadsAreAllKept) {
  const auto dir = test::make_temp_folder("lmc-journal");
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  {
    ConnectorTelemetry telemetry(std::make_unique<AuditJournal>(dir / "audit.log"), nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&telemetry, t] {
        for (int i = 0; i < kEach; ++i) {
          RequestRecord r;
          r.id = std::to_string(t) + "-" + std::to_string(i);
          r.action = "ping";
          r.success = true;
          telemetry.request_done(r);
          if (i % 500 == 0) telemetry.journal()->flush();
        }
      });
    }
    threads.emplace_back([&telemetry] {
      for (int i = 0; i < 50; ++i) {
        telemetry.waiting(std::chrono::steady_clock::now(), ConnectorObserver::LinkFault::none);
        telemetry.connected();
        EXPECT_FALSE(telemetry.exposition().empty());
        (void)telemetry.health();
      }
    });
    for (auto& t : threads) t.join();
    EXPECT_NE(telemetry.exposition().find(
                  "lanternmoor_connector_requests_total{action=\"ping\",outcome=\"success\"} " +
                  std::to_string(kThreads * kEach) + "\n"),
              std::string::npos);
  }
  std::set<std::string> ids;
  std::size_t lines = 0;
  {
    std::ifstream in(dir / "audit.log");
    for (std::string line; std::getline(in, line); ++lines) ids.insert(Json::parse(line)["id"].get<std::string>());
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(ids.size(), lines);
  std::filesystem::remove_all(dir);  // Windows: only once the file is closed
}

}  // namespace
}  // namespace lmc
