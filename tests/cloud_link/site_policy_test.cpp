// The site's policy file: which server names its patterns let through, and what a file the
// connector cannot use is told back to the administrator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "cloud_link/server_pattern.h"
#include "cloud_link/site_policy.h"

namespace lmc {
namespace {

using ::testing::HasSubstr;

struct MatchCase {
  const char* pattern;
  const char* server;
  bool allowed;
};

TEST(ServerPatterns, MatchTheServerNamesTheDriverReads) {
  const MatchCase cases[] = {
      // Names: letter case, a trailing dot, the driver's tcp: prefix; instance and port of any.
      {"db1.corp.example", "DB1.Corp.Example", true},
      {"db1.corp.example", "db1.corp.example.", true},
      {"db1.corp.example", "tcp:db1.corp.example,1433", true},
      {"db1.corp.example", "db1.corp.example\\SQLEXPRESS", true},
      {"db1.corp.example", "db1.corp.example\\SQLEXPRESS,50123", true},
      // Names that only resemble the allowed one.
      {"db1.corp.example", "db1.corp.example.evil.test", false},
      {"db1.corp.example", "xdb1.corp.example", false},
      {"db1.corp.example", "db1", false},
      {"db1", "db1.corp.example", false},
      {"db1.corp.example", "db1.corp.example,", false},
      {"db1.corp.example", "", false},
      // An instance or a port in the pattern: only that one.
      {"db1\\Sales", "DB1\\SALES", true},
      {"db1\\Sales", "db1\\HR", false},
      {"db1\\Sales", "db1", false},
      {"db1,1433", "db1,1433", true},
      {"db1,1433", "tcp:db1, 1433", true},
      {"db1,1433", "db1,1434", false},
      {"db1,1433", "db1", false},
      // A wildcard stands for one or more labels, never for none.
      {"*.db.corp.example", "a.db.corp.example", true},
      {"*.db.corp.example", "a.b.db.corp.example\\X", true},
      {"*.db.corp.example", "db.corp.example", false},
      {"*.db.corp.example", "adb.corp.example", false},
      {"*.db.corp.example", "a.db.corp.example.evil.test", false},
      // Addresses and ranges, for servers named by their address only.
      {"10.1.2.3", "10.1.2.3,1433", true},
      {"10.1.2.3", "10.1.2.30", false},
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "10.example", false},
      {"192.168.4.0/22", "192.168.7.255", true},
      {"192.168.4.0/22", "192.168.8.0", false},
      {"::1", "[::1],1433", true},
      {"::1", "::1", true},
      {"fd00::/8", "[FD12:3456::1]\\SQL", true},
      {"fd00::/8", "fe80::1", false},
      {"fd00::/8", "10.0.0.1", false},
      {"0.0.0.0/0", "1.2.3.4", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.server);
    EXPECT_EQ(ServerPattern::parse(c.pattern).matches(c.server), c.allowed);
  }
}

TEST(ServerPatterns, RefuseWhatIsNoPattern) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "is not a server name"},
      {"db1,port", "is not a server name"},
      {"db1\\", "is not a server name"},
      {"db*.corp.example", "* stands only for the leading labels"},
      {"*.*.example", "* stands only for the leading labels"},
      {"10.0.0.0/33", "the prefix length must be 0 to 32"},
      {"10.0.0.0/x", "the prefix length after / is no number"},
      {"db1/8", "only an IPv4 or IPv6 address takes a /prefix length"},
      {"db 1", "holds characters no host name has"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    try {
      ServerPattern::parse(text);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(why));
    }
  }
}

TEST(SitePolicy, RefusesServersAndActionsItDoesNotAllow) {
  const auto p = SitePolicy::parse(R"({"allowed_servers": ["*.db.corp.example", "10.0.0.0/8"],
                                       "denied_actions": ["copy_database", "discover_servers"]})",
                                   "policy.json");
  EXPECT_TRUE(p.applies());
  EXPECT_EQ(p.refuse_server("a.db.corp.example"), "");
  EXPECT_EQ(p.refuse_server("db.corp.example"),
            "Server \"db.corp.example\" is not allowed by the site policy (allowed_servers in policy.json)");
  EXPECT_EQ(p.refuse_action("execute_query"), "");
  EXPECT_EQ(p.refuse_action("copy_database"),
            "Action \"copy_database\" is not allowed by the site policy (denied_actions in policy.json)");
  EXPECT_EQ(p.summary(),
            "site policy policy.json: servers *.db.corp.example, 10.0.0.0/8; actions all but copy_database, "
            "discover_servers; replies of any size; audit journal off; metrics off");

  const auto only = SitePolicy::parse(R"({"allowed_actions": ["execute_query"]})", "policy.json");
  EXPECT_EQ(only.refuse_action("ping"), "") << "the keep-alive is never refused";
  EXPECT_THAT(only.refuse_action("execute_batch"), HasSubstr("allowed_actions in policy.json"));
  EXPECT_EQ(only.refuse_server("anything"), "");

  const SitePolicy none;
  EXPECT_FALSE(none.applies());
  EXPECT_EQ(none.refuse_server("x"), "");
  EXPECT_EQ(none.refuse_action("copy_database"), "");
  EXPECT_FALSE(none.max_reply_bytes().has_value());
}

TEST(SitePolicy, ReadsAuditAndMetrics) {
  const auto p = SitePolicy::parse(R"({"max_reply_bytes": 1048576,
    "audit": {"enabled": true, "include_query_text": true, "max_query_chars": 100},
    "metrics": {"listen": "[::1]:9464"}})",
                                   "policy.json");
  EXPECT_EQ(p.max_reply_bytes(), 1048576u);
  EXPECT_TRUE(p.audit().enabled);
  EXPECT_TRUE(p.audit().include_query_text);
  EXPECT_EQ(p.audit().max_query_chars, 100u);
  EXPECT_EQ(p.metrics().host, "::1");
  EXPECT_EQ(p.metrics().port, 9464);
  const auto remote = SitePolicy::parse(R"({"metrics": {"listen": "0.0.0.0:9464", "allow_remote": true}})", "p");
  EXPECT_EQ(remote.metrics().host, "0.0.0.0");
}

// A file the connector cannot use stops the start: the message names the file, the line and
// what is wrong.
TEST(SitePolicy, NamesTheFileTheLineAndTheFault) {
  const std::pair<const char*, const char*> cases[] = {
      {"{\n  \"allowed_servers\": [\"db1\",]\n}", "policy.json, line 2: not valid JSON: "},
      {"[\"db1\"]", "policy.json, line 1: the policy must be a JSON object"},
      {"{\n  \"allowed_server\": [\"db1\"]\n}",
       "policy.json, line 2: unknown key \"allowed_server\" (the keys are allowed_servers, allowed_actions, "
       "denied_actions, max_reply_bytes, audit, metrics)"},
      {"{\n\"allowed_servers\": [\n  \"db1\",\n  \"db*.corp\"\n]}", "policy.json, line 4: allowed_servers: \"db*.corp\""},
      {"{\"allowed_servers\": \"db1\"}", "line 1: allowed_servers must be a list of server patterns"},
      {"{\"allowed_actions\": [\"ping\"],\n \"denied_actions\": [\"copy_database\"]}",
       "line 2: give allowed_actions or denied_actions, not both"},
      {"{\"denied_actions\": [\"copy_databse\"]}", "\"copy_databse\" is not an action (the actions are execute_query,"},
      {"{\"denied_actions\": [\"ping\"]}", "denied_actions: \"ping\" cannot be refused"},
      {"{\"max_reply_bytes\": 0}", "max_reply_bytes must be a whole number above 0"},
      {"{\"max_reply_bytes\": \"10MB\"}", "max_reply_bytes must be a whole number above 0"},
      {"{\"audit\": {\"enabled\": \"yes\"}}", "audit.enabled must be true or false"},
      {"{\"audit\": {\"enable\": true}}", "unknown key \"enable\" in audit"},
      {"{\"metrics\": {\"listen\": \"9464\"}}", "metrics.listen \"9464\" is not an address and port"},
      {"{\"metrics\": {\"listen\": \"127.0.0.1:99999\"}}", "is not an address and port"},
      {"{\"metrics\": {\"listen\": \"0.0.0.0:9464\"}}", "is not a loopback address; set metrics.allow_remote"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    try {
      SitePolicy::parse(text, "policy.json");
      ADD_FAILURE() << "accepted";
    } catch (const PolicyError& e) {
      EXPECT_THAT(e.what(), HasSubstr(why));
    }
  }
}

}  // namespace
}  // namespace lmc
