/* Keeps Wine's desktop process (explorer, with the notification area) up for a whole test
 * session. Wine starts that process for the first program that needs it and ends it once no
 * program uses the desktop; when the first is a tool that a program runs in a job, the desktop
 * is ended with the job, and every program still on it is left without a notification area.
 * Started by scripts/wine-session before any test, outside any job, this program is on the
 * desktop until the session ends it. */
#include <windows.h>

int main(void) {
  /* A window of its own, never shown, puts the process on the desktop and brings the desktop
   * process up. */
  HWND window = CreateWindowExW(0, L"STATIC", L"Wine desktop holder", WS_POPUP, 0, 0, 0, 0, NULL, NULL,
                                GetModuleHandleW(NULL), NULL);
  if (window == NULL) return 1;
  for (;;) Sleep(INFINITE);
}
