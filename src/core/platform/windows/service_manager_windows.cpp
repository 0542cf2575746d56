// The service control manager: the dispatcher and control handler of a running service, and
// the installation, control and query of the connector's service.
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/service_manager.h"
#include "platform/windows/windows_api.h"

namespace lmc::platform {
namespace {

using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string& what, DWORD err) {
  throw ServiceError(what + ": " + win::error_text(err) + " (" + std::to_string(err) + ")", err);
}

// Closes a service manager or service handle when it goes out of scope.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ScHandle(ScHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  ScHandle& operator=(ScHandle&& o) noexcept {
    if (this != &o) {
      close();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() { close(); }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  void close() noexcept {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  SC_HANDLE h_;
};

ScHandle open_manager(DWORD access) {
  ScHandle manager(::OpenSCManagerW(nullptr, nullptr, access));
  if (!manager) fail("cannot open the service control manager", ::GetLastError());
  return manager;
}

// Null when the service is not installed; throws for any other failure.
ScHandle open_service(SC_HANDLE manager, std::string_view name, DWORD access) {
  ScHandle service(::OpenServiceW(manager, win::widen(name).c_str(), access));
  if (!service) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_SERVICE_DOES_NOT_EXIST) fail("cannot open the service " + std::string(name), err);
  }
  return service;
}

DWORD to_system_state(ServiceState state) {
  switch (state) {
    case ServiceState::stopped: return SERVICE_STOPPED;
    case ServiceState::start_pending: return SERVICE_START_PENDING;
    case ServiceState::running: return SERVICE_RUNNING;
    case ServiceState::stop_pending: return SERVICE_STOP_PENDING;
  }
  return SERVICE_STOPPED;
}

ServiceState from_system_state(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return ServiceState::stopped;
    case SERVICE_START_PENDING: return ServiceState::start_pending;
    case SERVICE_STOP_PENDING: return ServiceState::stop_pending;
    default: return ServiceState::running;  // running, or paused and its transitions: the process is up
  }
}

SERVICE_STATUS_PROCESS status_of(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                              &needed))
    fail("cannot query the service's status", ::GetLastError());
  return status;
}

// Polls until the service is in `wanted`, or has stopped, or `limit` has passed.
DWORD wait_for_state(SC_HANDLE service, DWORD wanted, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const DWORD state = status_of(service).dwCurrentState;
    if (state == wanted || state == SERVICE_STOPPED || std::chrono::steady_clock::now() >= deadline) return state;
    std::this_thread::sleep_for(50ms);
  }
}

// The one service this process runs: the dispatcher's callbacks take no context of ours.
struct RunningService {
  std::wstring name;
  ServiceBody body;
  SERVICE_STATUS_HANDLE handle = nullptr;
  DWORD register_error = 0;
  std::mutex report_mutex;
};
RunningService* running = nullptr;

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    case SERVICE_CONTROL_STOP: running->body.on_control(ServiceControl::stop); return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN: running->body.on_control(ServiceControl::shutdown); return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void report_status(const ServiceStatus& s) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = to_system_state(s.state);
  // Stop and shutdown are taken while running; while starting or stopping, none.
  status.dwControlsAccepted = s.state == ServiceState::running ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = s.exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = s.exit_code;
  status.dwCheckPoint = s.checkpoint;
  status.dwWaitHint = static_cast<DWORD>(s.wait_hint.count());
  std::lock_guard<std::mutex> guard(running->report_mutex);
  ::SetServiceStatus(running->handle, &status);
}

void WINAPI service_main(DWORD, LPWSTR*) {
  running->handle = ::RegisterServiceCtrlHandlerExW(running->name.c_str(), control_handler, nullptr);
  if (running->handle == nullptr) {
    running->register_error = ::GetLastError();
    return;
  }
  ServiceSession session{report_status};
  running->body.run(session);
}

}  // namespace

bool service_manager_available() noexcept { return true; }

void run_as_service(std::string_view name, ServiceBody body) {
  RunningService service;
  service.name = win::widen(name);
  service.body = std::move(body);
  running = &service;
  SERVICE_TABLE_ENTRYW table[] = {{service.name.data(), service_main}, {nullptr, nullptr}};
  const BOOL dispatched = ::StartServiceCtrlDispatcherW(table);
  const DWORD err = ::GetLastError();
  running = nullptr;
  if (!dispatched) {
    if (err == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
      fail("this program was not started by the service control manager; install the service "
           "(LanternmoorConnector --install-service) and start it with: net start " + std::string(name),
           err);
    fail("cannot connect to the service control manager", err);
  }
  if (service.register_error != 0) fail("cannot register the service's control handler", service.register_error);
}

std::optional<ServiceInfo> query_service(std::string_view name) {
  const auto manager = open_manager(SC_MANAGER_CONNECT);
  const auto service = open_service(manager.get(), name, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
  if (!service) return std::nullopt;
  ServiceInfo info;
  const auto status = status_of(service.get());
  info.state = from_system_state(status.dwCurrentState);
  // A service that was never started reports 1077, which no run of it ended with.
  if (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) info.exit_code = status.dwServiceSpecificExitCode;
  else if (status.dwWin32ExitCode != ERROR_SERVICE_NEVER_STARTED) info.exit_code = status.dwWin32ExitCode;
  DWORD needed = 0;
  ::QueryServiceConfigW(service.get(), nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed == 0 ? sizeof(QUERY_SERVICE_CONFIGW) : needed);
  if (!::QueryServiceConfigW(service.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                             static_cast<DWORD>(buffer.size()), &needed))
    fail("cannot read the service's configuration", ::GetLastError());
  const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (config->lpServiceStartName != nullptr) info.account = win::narrow(config->lpServiceStartName);
  if (config->lpBinaryPathName != nullptr) info.command_line = win::narrow(config->lpBinaryPathName);
  switch (config->dwStartType) {
    case SERVICE_AUTO_START: {
      SERVICE_DELAYED_AUTO_START_INFO delayed{};
      const bool is_delayed = ::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
                                                     reinterpret_cast<BYTE*>(&delayed), sizeof delayed, &needed) &&
                              delayed.fDelayedAutostart;
      info.start_type = is_delayed ? ServiceStartType::automatic_delayed : ServiceStartType::automatic;
      break;
    }
    case SERVICE_DISABLED: info.start_type = ServiceStartType::disabled; break;
    default: info.start_type = ServiceStartType::manual; break;
  }
  return info;
}

bool install_service(const ServiceDefinition& d) {
  const auto manager = open_manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  const std::wstring name = win::widen(d.name);
  const std::wstring display = win::widen(d.display_name);
  const std::wstring command = win::widen(d.command_line);
  // LocalSystem: the configuration and key are open to their owner, SYSTEM and Administrators.
  bool created = true;
  ScHandle service(::CreateServiceW(manager.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                    command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_SERVICE_EXISTS) fail("cannot create the service " + d.name, err);
    created = false;
    service = open_service(manager.get(), d.name, SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG);
    if (!service) fail("cannot open the service " + d.name, ERROR_SERVICE_DOES_NOT_EXIST);
    if (!::ChangeServiceConfigW(service.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                command.c_str(), nullptr, nullptr, nullptr, L"LocalSystem", L"", display.c_str()))
      fail("cannot change the service " + d.name, ::GetLastError());
  }
  std::wstring description = win::widen(d.description);
  SERVICE_DESCRIPTIONW text{description.data()};
  ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &text);
  // After a reboot the service starts once the machine has settled, not among the first.
  SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
  ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed);
  // Restarted 10 s after a first failure, 60 s after a second and 5 min after any later one in
  // the same day; the count starts again after a day without failures.
  SC_ACTION actions[] = {{SC_ACTION_RESTART, 10'000}, {SC_ACTION_RESTART, 60'000}, {SC_ACTION_RESTART, 300'000}};
  SERVICE_FAILURE_ACTIONSW failure{86'400, nullptr, nullptr, 3, actions};
  if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
    fail("cannot set the service's recovery actions", ::GetLastError());
  // Also when the service stops with an error of its own, not only when its process dies.
  SERVICE_FAILURE_ACTIONS_FLAG on_error{TRUE};
  ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_error);
  return created;
}

bool stop_service(std::string_view name, std::chrono::milliseconds limit) {
  const auto manager = open_manager(SC_MANAGER_CONNECT);
  const auto service = open_service(manager.get(), name, SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!service) return true;
  if (status_of(service.get()).dwCurrentState == SERVICE_STOPPED) return true;
  SERVICE_STATUS status{};
  if (!::ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_SERVICE_NOT_ACTIVE && err != ERROR_SERVICE_CANNOT_ACCEPT_CTRL)
      fail("cannot stop the service " + std::string(name), err);
  }
  return wait_for_state(service.get(), SERVICE_STOPPED, limit) == SERVICE_STOPPED;
}

bool start_service(std::string_view name, std::chrono::milliseconds limit) {
  const auto manager = open_manager(SC_MANAGER_CONNECT);
  const auto service = open_service(manager.get(), name, SERVICE_START | SERVICE_QUERY_STATUS);
  if (!service) fail("cannot start the service " + std::string(name), ERROR_SERVICE_DOES_NOT_EXIST);
  if (!::StartServiceW(service.get(), 0, nullptr)) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_SERVICE_ALREADY_RUNNING) fail("cannot start the service " + std::string(name), err);
  }
  return wait_for_state(service.get(), SERVICE_RUNNING, limit) == SERVICE_RUNNING;
}

bool remove_service(std::string_view name, std::chrono::milliseconds stop_limit) {
  const auto manager = open_manager(SC_MANAGER_CONNECT);
  const auto service = open_service(manager.get(), name, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!service) return false;
  stop_service(name, stop_limit);
  if (!::DeleteService(service.get())) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_SERVICE_MARKED_FOR_DELETE) fail("cannot remove the service " + std::string(name), err);
  }
  return true;
}

void report_to_event_log(std::string_view source, const std::string& text) noexcept {
  try {
    HANDLE log = ::RegisterEventSourceW(nullptr, win::widen(source).c_str());
    if (log == nullptr) return;
    const std::wstring message = win::widen(text);
    const wchar_t* strings[] = {message.c_str()};
    ::ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
    ::DeregisterEventSource(log);
  } catch (...) {
  }
}

}  // namespace lmc::platform
