// The machine-wide single-instance lock: a named mutex, in the global name space when the
// name says so; a setting of the environment moves it (see mutex_name). The system drops it with the last handle, when the holder ends however it ends.
#include <mutex>

#include "platform/machine_lock.h"
#include "platform/system.h"
#include "platform/windows/windows_api.h"

namespace lmc::platform {
namespace {

std::mutex slot_mutex;
HANDLE held = nullptr;  // the handle of the last attempt that got one

// The mutex's name, qualified by the folder that kMachineLockDirVariable names when it is set:
// two folders give two locks. A name may hold no backslash after its name space.
std::wstring mutex_name(std::string_view name) {
  std::wstring result = win::widen(name);
  if (const auto moved = environment_path(kMachineLockDirVariable)) {
    std::wstring qualifier = moved->wstring();
    for (wchar_t& c : qualifier)
      if (c == L'\\' || c == L'/' || c == L':') c = L'_';
    result += L"@" + qualifier;
  }
  return result;
}

}  // namespace

std::filesystem::path machine_lock_file(std::string_view) { return {}; }

LockResult acquire_machine_lock(std::string_view name) {
  HANDLE mutex = ::CreateMutexW(nullptr, TRUE, mutex_name(name).c_str());
  const DWORD err = ::GetLastError();
  // The service's mutex, made by SYSTEM, cannot be opened by a user: refused access to the name
  // means it exists, so it is held.
  if (mutex == nullptr) return err == ERROR_ACCESS_DENIED ? LockResult::held_elsewhere : LockResult::failed;
  if (err == ERROR_ALREADY_EXISTS) {
    // Not kept: the holder's handle stays the one in the slot, and the mutex goes with the
    // holder's end rather than living on through ours.
    ::CloseHandle(mutex);
    return LockResult::held_elsewhere;
  }
  std::lock_guard<std::mutex> guard(slot_mutex);
  // One slot: a lock taken before under another name stays held until the process ends.
  held = mutex;
  return LockResult::acquired;
}

void release_machine_lock() noexcept {
  std::lock_guard<std::mutex> guard(slot_mutex);
  if (held != nullptr) {
    ::ReleaseMutex(held);
    ::CloseHandle(held);
    held = nullptr;
  }
}

}  // namespace lmc::platform
