#include "front_ends/config_window/connector_config_app.h"

#include <exception>

#include "app/constants.h"
#include "app/local_time.h"
#include "local_state/autostart.h"
#include "local_state/config_manager.h"
#include "local_state/instance_status.h"
#include "local_state/windows_service.h"
#include "platform/process.h"

namespace lmc {

namespace {

using gui::BoxKind;

// The end index stops at the start index, so text of nothing but white space gives an empty
// string. For "  ab " the range ends as 2 to 4 and "ab" is returned.
std::string trimmed(const std::string& text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t b = 0, e = text.size();
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// A stored value that is not a text is shown in its JSON form, so a number 123 appears as 123
// instead of making the conversion throw.
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// The error_code form keeps a failed lookup from throwing: it counts as no file, as does a
// directory.
bool file_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

std::string service_status_line(const std::optional<ServiceLookup>& lookup) {
  if (!lookup) return "";
  const std::string line = "Windows service: ";
  if (!lookup->error.empty()) return line + "\u274C Cannot be queried (" + lookup->error + ")";
  if (!lookup->service) return line + "\u2796 Not installed";
  const bool running = lookup->service->state == platform::ServiceState::running;
  return line + (running ? "\u2705 " : "\u23F9\uFE0F ") + service_summary(*lookup->service);
}

std::string config_window_title() { return "Lanternmoor Connector v" + std::string(VERSION); }

ConnectorConfigApp::ConnectorConfigApp(gui::ConfigWindowView& root, gui::MessageBoxes& boxes,
                                       ConfigWindowSettings settings)
    : root_(root), boxes_(boxes), settings_(std::move(settings)) {
  if (!settings_.connection_test) {
    settings_.connection_test = [](const std::string& url, const std::string& token) {
      return test_service_connection(url, token);
    };
  }
  if (!settings_.service_lookup) settings_.service_lookup = look_up_connector_service;
  root_.set_actions({
      [this] { toggle_token_visibility(); },
      [this] { save_config(); },
      [this] { test_connection(); },
      [this] { toggle_autostart(); },
      [this] { launch_connector(); },
      [this] { update_status(); },
  });
  root_.set_token_masked(true);
  root_.set_server_text(default_server_url());
  root_.set_autostart_checked(is_autostart_enabled());
  load_config();
  update_status();
}

void ConnectorConfigApp::toggle_token_visibility() { root_.set_token_masked(!root_.show_token_checked()); }

std::filesystem::path ConnectorConfigApp::program_file() const {
  return settings_.program_file.empty() ? platform::current_executable_path() : settings_.program_file;
}

// Looks beside the running program, the tray build first. With neither file present it answers the
// program itself without checking that it exists, which is why launch_connector tests the path
// again.
std::filesystem::path ConnectorConfigApp::get_connector_exe_path() const {
  const auto self = program_file();
  const auto dir = self.parent_path();
  for (const char* base : {"LanternmoorConnectorTray", "LanternmoorConnector"}) {
    const auto candidate = dir / platform::executable_file_name(base);
    if (file_exists(candidate)) return candidate;
  }
  return self;
}

void ConnectorConfigApp::toggle_autostart() {
  // The box already shows the wanted state here, so a failed change has to put the opposite state
  // back.
  const bool wish = root_.autostart_checked();
  if (!set_autostart(wish, get_connector_exe_path().string())) {
    root_.set_autostart_checked(!wish);
    boxes_.show(BoxKind::error, "Error", "Failed to update auto-start setting.");
  }
}

void ConnectorConfigApp::load_config() {
  try {
    ConfigManager config;
    if (!config.is_configured()) return;
    root_.set_token_text(text_of(config.get("connector_token")));
    root_.set_server_text(text_of(config.get("server_url")));
  } catch (...) {
    // The fields keep what they hold.
  }
}

void ConnectorConfigApp::save_config() {
  const std::string token = trimmed(root_.token_text());
  std::string server = trimmed(root_.server_text());
  if (token.empty()) {
    boxes_.show(BoxKind::error, "Error", "Connector Token is required.");
    return;
  }
  // An empty field stores the default; the field itself stays as it is.
  if (server.empty()) server = default_server_url();
  try {
    ConfigManager config;
    Json members = Json::object();
    members["connector_token"] = token;
    members["server_url"] = server;
    members["configured_at"] = local_timestamp_now();
    config.save_config(members);
    boxes_.show(BoxKind::information, "Success", "Configuration saved successfully!");
    update_status();
  } catch (const std::exception& e) {
    boxes_.show(BoxKind::error, "Error", std::string("Failed to save configuration: ") + e.what());
  }
}

void ConnectorConfigApp::test_connection() {
  const std::string token = trimmed(root_.token_text());
  const std::string server = trimmed(root_.server_text());
  // Unlike saving, the test does not replace an empty server field with the default.
  if (token.empty() || server.empty()) {
    boxes_.show(BoxKind::error, "Error", "Token and Server URL are required.");
    return;
  }
  root_.set_test_enabled(false);
  // Handles what is already queued, so the disabled button can be drawn before the test blocks
  // this thread.
  root_.process_pending_events();
  // The button comes back however the test ends.
  struct Reenable {
    gui::ConfigWindowView& view;
    // Runs when the function is left, which is after the result box has returned, so the button
    // stays disabled while that box is open.
    ~Reenable() { view.set_test_enabled(true); }
  } reenable{root_};
  ConnectionVerdict verdict;
  try {
    verdict = settings_.connection_test(server, token);
  } catch (const std::exception& e) {
    // A check that throws is shown like one that reports failure, through the same box.
    verdict = {ConnectionVerdict::Outcome::failed, e.what()};
  }
  switch (verdict.outcome) {
    case ConnectionVerdict::Outcome::accepted:
      boxes_.show(BoxKind::information, "Success", "Connection successful!\n\nToken validated by server.");
      break;
    case ConnectionVerdict::Outcome::refused:
      boxes_.show(BoxKind::error, "Failed", "Authentication failed:\nInvalid connector token");
      break;
    case ConnectionVerdict::Outcome::failed:
      boxes_.show(BoxKind::error, "Error", "Connection failed:\n" + verdict.error);
      break;
  }
}

void ConnectorConfigApp::update_status() {
  const Json status = get_connector_status();
  const bool running = status.value("running", false);
  const bool connected = status.value("connected", false);
  const Json state = status.value("status", Json());
  if (connected) {
    root_.set_status_text("Connector: \u2705 Connected");
  } else if (running && state.is_string() && state.get<std::string>() == "connecting") {
    root_.set_status_text("Connector: \U0001F504 Connecting...");
  } else if (running) {
    root_.set_status_text("Connector: \u26A0\uFE0F Running (disconnected)");
  } else {
    root_.set_status_text("Connector: \u23F9\uFE0F Not Running");
  }
  try {
    ConfigManager config;
    root_.set_config_status_text(config.is_configured() ? "Configuration: \u2705 Configured"
                                                        : "Configuration: \u274C Not configured");
  } catch (...) {
    root_.set_config_status_text("Configuration: \u274C Error");
  }
  root_.set_service_status_text(service_status_line(settings_.service_lookup()));
  root_.set_autostart_checked(is_autostart_enabled());
}

bool ConnectorConfigApp::refer_to_service() {
  const auto lookup = settings_.service_lookup();
  if (!lookup || !lookup->service) return false;
  const auto& service = *lookup->service;
  const std::string name(SERVICE_NAME);
  update_status();
  if (service_is_up(service)) {
    const std::string state = service.state == platform::ServiceState::running ? "runs as" : "is starting as";
    boxes_.show(BoxKind::information, "Windows Service",
                "Connector " + state + " the Windows service " + name + ".\n\nNo tray connector is started beside it.");
  } else if (service.start_type == platform::ServiceStartType::disabled) {
    boxes_.show(BoxKind::information, "Windows Service",
                "Connector is installed as the Windows service " + name +
                    ", which is disabled.\n\nSet its startup type to Automatic in Services, then start it there or "
                    "from a command prompt run as administrator:\nnet start " + name);
  } else {
    boxes_.show(BoxKind::information, "Windows Service",
                "Connector is installed as the Windows service " + name + ", which is " +
                    service_state_phrase(service.state) + " (" + start_type_phrase(service.start_type) +
                    ").\n\nStart it in Services, or from a command prompt run as administrator:\nnet start " + name);
  }
  return true;
}

void ConnectorConfigApp::launch_connector() {
  try {
    // With the service installed, the service is the connector: a tray beside it would only be
    // refused the machine lock, and a stopped service is started by its manager, not by us.
    if (refer_to_service()) return;
    const Json status = get_connector_status();
    if (status.value("running", false)) {
      update_status();
      if (status.value("connected", false)) {
        boxes_.show(BoxKind::information, "Already Running", "Connector is already running and connected.");
      } else {
        boxes_.show(BoxKind::information, "Already Running",
                    "Connector is already running.\n\nCheck system tray for status.");
      }
      return;
    }
    ConfigManager config;
    if (!config.is_configured()) {
      boxes_.show(BoxKind::error, "Error", "Please save configuration first.");
      return;
    }
    const auto program = get_connector_exe_path();
    if (!file_exists(program)) {
      boxes_.show(BoxKind::error, "Error", "Connector executable not found.");
      return;
    }
    platform::start_detached_process(program, {"--tray"}, platform::ChildWindow::none);
    boxes_.show(BoxKind::information, "Launched",
                "Connector launched!\n\nLook for the Lanternmoor icon in your system tray.");
    root_.pause(settings_.launch_pause);
    update_status();
  } catch (const std::exception& e) {
    boxes_.show(BoxKind::error, "Error", std::string("Failed to launch connector: ") + e.what());
  }
}

void run_config_window(gui::Toolkit& toolkit, ConfigWindowSettings settings) {
  auto root = toolkit.make_config_window(config_window_title());
  // Declared after the window, so it is destroyed first and its reference to the window stays
  // valid throughout its life.
  ConnectorConfigApp app(*root, toolkit.message_boxes(), std::move(settings));
  root->run_until_closed();
}

}  // namespace lmc
