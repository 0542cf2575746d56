/*
 * Runs the connector's diagnosis as a fixed sequence of steps and writes a marked line for each
 * result, with advice where there is some. One Report is passed by reference through the steps; it
 * owns the failure flag that becomes the exit status. A failed step does not end the run, but the
 * network steps need the URL and token that check_configuration returns, and without them they are
 * listed as not checked. The network results come from a single probe, which report_probe
 * translates into lines. The Windows service verdict is worked out by a function that prints
 * nothing, and its caller reports it.
 */
#include "connector_service/self_check.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <ostream>

#include "app/constants.h"
#include "app/json.h"
#include "cloud_link/site_policy.h"
#include "connector_service/output_marks.h"
#include "database/odbc/drivers.h"
#include "local_state/config_manager.h"
#include "platform/files.h"
#include "platform/process.h"

namespace lmc {

namespace {

using Outcome = ProbeStepResult::Outcome;

// Formats the lines and remembers failure. The flag is only ever set, so a later pass cannot hide
// an earlier failure. It keeps a reference to the stream, which must outlive it.
class Report {
 public:
  explicit Report(std::ostream& out) : out_(out) {}

  // Advice on a passed step is a hint and leaves the exit status alone, as with a service that is
  // not installed.
  void pass(const std::string& text, const std::string& advice = {}) {
    out_ << CHECK_MARK << " " << text << "\n";
    note(advice);
  }
  void fail(const std::string& text, const std::string& advice) {
    failed_ = true;
    out_ << CROSS_MARK << " " << text << "\n";
    note(advice);
  }
  // A skipped step counts as a failure, so an incomplete check cannot end with status 0. It
  // carries no advice, because the step that failed first has given it.
  void not_checked(const std::string& what) {
    failed_ = true;
    out_ << CROSS_MARK << " " << what << ": not checked, an earlier step failed\n";
  }
  bool failed() const { return failed_; }

 private:
  void note(const std::string& advice) {
    if (!advice.empty()) out_ << "  " << ARROW << " " << advice << "\n";
  }

  std::ostream& out_;
  bool failed_ = false;
};

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// Tests write access by creating a file instead of reading permissions, so whatever would stop a
// real write shows up here with its own error text.
bool check_data_dir(Report& report) {
  const auto dir = app_data_dir();
  try {
    ensure_app_data_dir();
    // The process id keeps two checks running at once from touching each other's file: process
    // 4120 uses ".write-check-4120".
    const auto probe = dir / (".write-check-" + std::to_string(platform::current_pid()));
    platform::write_file_atomically(probe, "", platform::FileAccess::owner_only);
    // Inside the try on purpose: this overload throws, so a folder that lets files be created but
    // not deleted is reported too.
    std::filesystem::remove(probe);
    report.pass("Data directory " + dir.string() + " is writable");
    return true;
  } catch (const std::exception& e) {
    report.fail("Data directory " + dir.string() + " is not writable: " + e.what(),
                "Run the connector as the user that owns this folder, or give that user write access to it.");
    return false;
  }
}

// The server URL and token of a usable configuration, or nothing after reporting why not.
struct Loaded {
  std::string server_url;
  // Goes to the probe only; no line composed in this file contains it.
  std::string token;
};

std::optional<Loaded> check_configuration(Report& report) {
  std::error_code ec;
  // With the error_code overload a path that cannot be examined gives false instead of an
  // exception that would end the whole check.
  if (!std::filesystem::exists(config_file(), ec)) {
    report.fail("No configuration: " + config_file().string() + " does not exist",
                "Run LanternmoorConnector --configure and enter the connector token and the server URL.");
    return std::nullopt;
  }
  const ConfigManager config;
  // Asked before is_configured, which is also false when the token cannot be decrypted; in the
  // other order that case would be reported as a missing token or URL.
  if (!config.load_error().empty()) {
    report.fail("Configuration cannot be loaded: " + config.load_error(),
                "Run LanternmoorConnector --configure to store the token again. A token saved on another machine "
                "or under another key file (.key) cannot be decrypted here.");
    return std::nullopt;
  }
  if (!config.is_configured()) {
    report.fail("Configuration has no connector token or no server URL",
                "Run LanternmoorConnector --configure and enter both.");
    return std::nullopt;
  }
  report.pass("Configuration loads and its token decrypts");
  return Loaded{text_of(config.get("server_url")), text_of(config.get("connector_token"))};
}

// Walks its own table of steps and looks up the probe's result for each, so the lines come out in
// the same order whatever the probe reached. After the first failed or absent step, the remaining
// ones are printed as not checked.
void report_probe(Report& report, const std::string& server_url, const ServiceProbeResult& probe) {
  // A URL that does not parse names no host: the lines after it speak of the server.
  ServiceProbeResult r = probe;
  // Works on a copy so that the host can be replaced by a phrase. Host example.org with port 443
  // gives the endpoint "example.org:443"; an empty host gives just "the server", without a stray
  // colon.
  const bool named = !r.host.empty();
  if (!named) r.host = "the server";
  const std::string endpoint = named ? r.host + ":" + r.port : r.host;
  const std::string proxy_note = r.proxy.empty() ? "" : " through proxy " + r.proxy;
  const char* proxy_variable = r.secure ? "HTTPS_PROXY" : "HTTP_PROXY";

  // `passed` doubles as the label of a step that was not checked, and `failed` is the start of a
  // message that the step's detail completes.
  struct Line {
    ProbeStep step;
    std::string passed;
    std::string failed;
    std::string advice;
  };
  // The order matters: the loop stops at the first failure, so each row must come after the steps
  // it depends on. All texts are built up front, including those of steps that never ran.
  const Line lines[] = {
      {ProbeStep::server_url, "Server URL " + server_url + " parses", "Server URL " + server_url + " cannot be used",
       "Run LanternmoorConnector --configure with a ws:// or wss:// URL such as " + default_server_url() + "."},
      {ProbeStep::resolve, r.proxy.empty() ? "Host " + r.host + " resolves" : "Proxy " + r.proxy + " resolves",
       r.proxy.empty() ? "Host " + r.host + " does not resolve" : "Proxy for " + r.host + " cannot be used",
       r.proxy.empty() ? "Check the host name in the server URL and this machine's DNS settings."
                       : std::string("Check ") + proxy_variable + " (http://[user:password@]host:port) and NO_PROXY."},
      {ProbeStep::connect, "TCP connection to " + endpoint + " opens" + proxy_note,
       "TCP connection to " + endpoint + proxy_note + " fails",
       r.proxy.empty()
           ? std::string("Check that the firewall lets this machine connect out to port ") + r.port +
                 ", or set " + proxy_variable + " to the proxy this network requires."
           : std::string("Check the proxy's address, and its user and password in ") + proxy_variable +
                 " when it asks for them; the proxy must allow CONNECT to port " + r.port + "."},
      {ProbeStep::tls, "TLS certificate of " + r.host + " verifies", "TLS with " + r.host + " fails",
       "The certificate must chain to a CA this machine trusts and name " + r.host +
           "; a proxy that inspects TLS needs its CA in the system's trust store."},
      {ProbeStep::handshake, "WebSocket handshake with the token is accepted", "WebSocket handshake fails",
       "Check the path of the server URL (" + default_server_url() + ")."},
      {ProbeStep::token, "", "The service does not accept the connector", ""},
  };

  bool stopped = false;
  for (const auto& line : lines) {
    const ProbeStepResult* step = r.find(line.step);
    if (line.step == ProbeStep::token) {
      // Reported on the handshake's line when accepted; only a refusal gets a line of its own.
      if (step != nullptr && step->outcome == Outcome::failed) {
        // Separates a token the service rejected, which the administrator can replace, from any
        // other failure at this stage, where entering it again would not help.
        const bool refused = r.token_refused;
        report.fail(refused ? "The service refused the connector token: " + step->detail
                            : line.failed + ": " + step->detail,
                    refused ? "Copy the token again from the admin panel (Admin Panel " + std::string(ARROW) +
                                  " Organization " + std::string(ARROW) +
                                  " Connector Token) and run LanternmoorConnector --configure."
                            : "Try again in a few minutes; if it persists, the service may be unavailable.");
      }
      // Skips the check for absent results below; otherwise each failure before the token step
      // would add a needless "not checked" line for it.
      continue;
    }
    // A missing result is treated like a failure before it, even if no failed step was seen.
    if (stopped || step == nullptr) {
      report.not_checked(line.passed.empty() ? line.failed : line.passed);
      stopped = true;
      continue;
    }
    // The wording is about TLS alone, so another step that starts to report not_applicable needs
    // its own text here.
    if (step->outcome == Outcome::not_applicable) {
      report.pass("TLS not needed: " + step->detail);
    } else if (step->outcome == Outcome::passed) {
      const ProbeStepResult* token = r.find(ProbeStep::token);
      // The handshake counts once the service has also kept the connection open.
      // The handshake's line says what became of the compression offer.
      const std::string compression =
          line.step == ProbeStep::handshake
              ? " (compression: " + describe_compression(r.compression_offered, r.compressed) + ")"
              : "";
      // The conditional produces a temporary string, and binding it to a const reference keeps it
      // alive to the end of this block.
      const std::string& advice = line.step == ProbeStep::handshake ? r.compression_warning : std::string();
      // Without a passed token step the line says only that the handshake completes; claiming that
      // the token was accepted would contradict a refusal printed on the next line.
      if (line.step == ProbeStep::handshake && (token == nullptr || token->outcome != Outcome::passed)) {
        report.pass("WebSocket handshake completes" + compression, advice);
      } else {
        report.pass(line.passed + compression, advice);
      }
    } else {
      report.fail(line.failed + ": " + step->detail, line.advice);
      stopped = true;
    }
  }
}

void check_policy(Report& report) {
  try {
    std::string summary = SitePolicy::load(policy_file()).summary();
    // The cast matters: toupper is undefined for a negative char, which a byte outside ASCII can
    // be.
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    report.pass(summary);
  } catch (const PolicyError& e) {
    report.fail(std::string("Site policy cannot be used: ") + e.what(),
                "Correct the file (plain JSON; the README lists its keys), or remove it to allow every server and "
                "action. The connector does not start while the file cannot be used.");
  }
}

void check_driver(Report& report, const std::string& driver) {
  try {
    const auto drivers = odbc::registered_drivers();
    // The name must match exactly, so a registered "ODBC Driver 18 for SQL Server" does not
    // satisfy the default, which names 17.
    if (std::find(drivers.begin(), drivers.end(), driver) != drivers.end()) {
      report.pass("ODBC driver \"" + driver + "\" is registered");
      return;
    }
    report.fail("ODBC driver \"" + driver + "\" is not registered with the ODBC driver manager",
                "Install Microsoft ODBC Driver 17 for SQL Server (package msodbcsql17); it registers itself "
                "in odbcinst.ini.");
  } catch (const std::exception& e) {
    report.fail(std::string("ODBC driver manager cannot be asked: ") + e.what(),
                "Install unixODBC (apt-get install unixodbc).");
  }
}

void check_windows_service(Report& report) {
  const auto lookup = look_up_connector_service();
  // An empty lookup prints nothing and leaves the exit status as it was.
  if (!lookup) return;
  // The service's data directory is the system's, whatever PROGRAMDATA says in this shell.
  const auto step =
      windows_service_step(*lookup, platform::default_program_data_dir() / "Lanternmoor" / "connector.log");
  if (step.passed) report.pass(step.text, step.advice);
  else report.fail(step.text, step.advice);
}

}  // namespace

// Decides from its arguments alone, without asking the system. The order of the tests is the rule:
// query error, not installed, disabled, running, then every other state as a failure.
WindowsServiceStep windows_service_step(const ServiceLookup& lookup, const std::filesystem::path& service_log) {
  const std::string service = "Windows service " + std::string(SERVICE_NAME);
  const std::string start = "net start " + std::string(SERVICE_NAME);
  if (!lookup.error.empty()) {
    return {false, service + " cannot be queried: " + lookup.error,
            "Check that the Service Control Manager answers: sc query " + std::string(SERVICE_NAME)};
  }
  // Passes, since running the connector without a service is a valid setup; the advice only points
  // out the alternative for servers.
  if (!lookup.service) {
    return {true, service + " is not installed: the connector runs only while a user has started it",
            "On a server, install the MSI package or run LanternmoorConnector --install-service as an administrator, "
            "so that it runs without anyone logged on."};
  }
  const auto& info = *lookup.service;
  const std::string summary =
      service + " is " + service_state_phrase(info.state) + " (" + start_type_phrase(info.start_type) + ")";
  // Comes before the test for running: a disabled service may still be up, but it could not be
  // started again once it stops.
  if (info.start_type == platform::ServiceStartType::disabled) {
    return {false, summary,
            "Set its start type to Automatic (Delayed Start) in Services, or run from an elevated prompt: sc config " +
                std::string(SERVICE_NAME) + " start= delayed-auto; then " + start};
  }
  if (info.state == platform::ServiceState::running) return {true, summary, ""};
  // Exit code 0 adds nothing; code 1067 adds "; its last run ended with code 1067". The
  // start_pending answer leaves this out, because a new run is already under way.
  const std::string ended =
      info.exit_code == 0 ? "" : "; its last run ended with code " + std::to_string(info.exit_code);
  const std::string why = "why it stopped is in " + service_log.string() + " and in the Application event log";
  if (info.state == platform::ServiceState::start_pending) {
    return {false, summary, "Run the check again in a minute; if it is still starting, " + why + "."};
  }
  return {false, summary + ended, "Start it from an elevated prompt: " + start + "; " + why + "."};
}

int run_self_check(std::ostream& out, const SelfCheckOptions& options) {
  Report report(out);
  // The result is ignored because the later steps are still worth reporting when the folder is not
  // writable.
  check_data_dir(report);
  check_policy(report);
  const auto loaded = check_configuration(report);
  if (loaded) {
    report_probe(report, loaded->server_url, probe_service(loaded->server_url, loaded->token, options.probe));
  } else {
    // These labels stand for the rows of report_probe's table before the token step, in the same
    // order; a step added there needs one here.
    for (const char* step : {"Server URL", "Host name", "TCP connection", "TLS", "WebSocket handshake with the token"}) {
      report.not_checked(step);
    }
  }
  check_driver(report, options.odbc_driver);
  // Last: once the machine has all a run needs, whether the service that runs it is up.
  check_windows_service(report);
  out.flush();
  return report.failed() ? 1 : 0;
}

}  // namespace lmc
