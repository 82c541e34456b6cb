/* Talks to the Service Control Manager on behalf of the Wine tests, where `sc` has no command for
 * what they check.
 *
 *   svc-control control <service> <code>   send control <code>; prints "ok" or "error <code>"
 *   svc-control status <service>           prints "state <n> accepts <n> exit <n> pid <n>"
 *   svc-control stop <service>             send stop, wait up to 30 s for the service process to end;
 *                                          prints "stop ok|error <code> exit <process exit code>"
 *   svc-control process <pid>              prints "running", "exited <code>" or "none"
 *   svc-control kill <pid>                 terminates the process with exit code 1
 *   svc-control version <file>             prints the file's version resource as Windows reads it: a
 *                                          line "file <a.b.c.d> product <a.b.c.d>", then one "<name>=<value>"
 *                                          line per string of the U.S. English / Unicode table
 *
 * Exit code 0 when the Service Control Manager answered at all, 1 when the service could not be
 * opened or the arguments are wrong.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

static SC_HANDLE open_service(const wchar_t* name, DWORD access) {
  SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
  if (manager == NULL) {
    fprintf(stderr, "OpenSCManagerW: error %lu\n", GetLastError());
    return NULL;
  }
  SC_HANDLE service = OpenServiceW(manager, name, access);
  if (service == NULL) fprintf(stderr, "OpenServiceW: error %lu\n", GetLastError());
  CloseServiceHandle(manager);
  return service;
}

static int query(SC_HANDLE service, SERVICE_STATUS_PROCESS* status) {
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, (BYTE*)status, sizeof *status, &needed)) {
    fprintf(stderr, "QueryServiceStatusEx: error %lu\n", GetLastError());
    return 0;
  }
  return 1;
}

static int print_version(const wchar_t* path) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  if (size == 0) {
    printf("none %lu\n", GetLastError());
    return 0;
  }
  void* data = malloc(size);
  if (data == NULL || !GetFileVersionInfoW(path, 0, size, data)) {
    printf("error %lu\n", GetLastError());
    free(data);
    return 0;
  }
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT length = 0;
  if (VerQueryValueW(data, L"\\", (void**)&fixed, &length) && length >= sizeof *fixed) {
    printf("file %u.%u.%u.%u product %u.%u.%u.%u\n", HIWORD(fixed->dwFileVersionMS),
           LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS),
           HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
           HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS));
  }
  static const wchar_t* const names[] = {L"CompanyName", L"FileDescription", L"FileVersion", L"ProductName",
                                         L"ProductVersion", L"OriginalFilename"};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    wchar_t query[128];
    wchar_t* value = NULL;
    swprintf(query, 128, L"\\StringFileInfo\\040904B0\\%ls", names[i]);
    if (VerQueryValueW(data, query, (void**)&value, &length) && length > 0) printf("%ls=%ls\n", names[i], value);
  }
  free(data);
  return 0;
}

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: svc-control control|status|stop <service> [code]\n");
    return 1;
  }
  const wchar_t* command = argv[1];
  if (wcscmp(command, L"version") == 0) return print_version(argv[2]);
  if (wcscmp(command, L"process") == 0 || wcscmp(command, L"kill") == 0) {
    DWORD pid = (DWORD)wcstoul(argv[2], NULL, 10);
    HANDLE handle = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, pid);
    DWORD exit_code = 0;
    if (handle == NULL) printf("none\n");
    else if (wcscmp(command, L"kill") == 0) printf(TerminateProcess(handle, 1) ? "killed\n" : "error %lu\n", GetLastError());
    else if (!GetExitCodeProcess(handle, &exit_code)) printf("error %lu\n", GetLastError());
    else if (exit_code == STILL_ACTIVE && WaitForSingleObject(handle, 0) == WAIT_TIMEOUT) printf("running\n");
    else printf("exited %lu\n", exit_code);
    if (handle != NULL) CloseHandle(handle);
    return 0;
  }
  SC_HANDLE service = open_service(argv[2], SERVICE_ALL_ACCESS);
  if (service == NULL) return 1;
  SERVICE_STATUS status;

  if (wcscmp(command, L"control") == 0 && argc == 4) {
    DWORD code = (DWORD)wcstoul(argv[3], NULL, 10);
    if (ControlService(service, code, &status)) printf("ok\n");
    else printf("error %lu\n", GetLastError());
  } else if (wcscmp(command, L"status") == 0) {
    SERVICE_STATUS_PROCESS process;
    if (!query(service, &process)) return 1;
    printf("state %lu accepts %lu exit %lu pid %lu\n", process.dwCurrentState, process.dwControlsAccepted,
           process.dwWin32ExitCode, process.dwProcessId);
  } else if (wcscmp(command, L"stop") == 0) {
    SERVICE_STATUS_PROCESS process;
    if (!query(service, &process)) return 1;
    HANDLE handle = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process.dwProcessId);
    if (handle == NULL) {
      fprintf(stderr, "OpenProcess(%lu): error %lu\n", process.dwProcessId, GetLastError());
      return 1;
    }
    if (ControlService(service, SERVICE_CONTROL_STOP, &status)) printf("stop ok");
    else printf("stop error %lu", GetLastError());
    DWORD exit_code = 0;
    if (WaitForSingleObject(handle, 30000) != WAIT_OBJECT_0) printf(" exit running\n");
    else if (GetExitCodeProcess(handle, &exit_code)) printf(" exit %lu\n", exit_code);
    else printf(" exit unknown\n");
    CloseHandle(handle);
  } else {
    fprintf(stderr, "usage: svc-control control|status|stop <service> [code]\n");
    return 1;
  }
  CloseServiceHandle(service);
  return 0;
}
