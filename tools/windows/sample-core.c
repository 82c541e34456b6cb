/* Sample core for trying the Windows service end to end; the Windows twin of
 * tools/sample-core/norvale-sample-core, with the same steps and the same output.
 *
 * Its one argument is a list of steps separated by ';', run in order:
 *
 *   lines:<n>        write "line 1" ... "line <n>" to stderr, one line each
 *   raw:<hex>        write exactly these bytes to stderr (CR LF, a lone CR, invalid UTF-8, ...)
 *   stdout:<text>    write <text> and a line feed to stdout only
 *   pid              write "pid <process id>" to stderr
 *   fds              write "fd <n> <kind>" to stderr for each standard handle the process holds
 *                    (0 input, 1 output, 2 error; kind: disk, char, pipe, unknown or none)
 *   sleep:<seconds>  stay alive that long (fractions allowed)
 *   exit:<code>      end now with that exit code
 *   flood:<n>        write <n> lines of 40 bytes to stderr as fast as possible, then write
 *                    "flood <n> lines <bytes> bytes <seconds> s" to stdout
 *   long:<n>         write one line of <n> bytes ("0123456789" repeated) and a line feed to stderr,
 *                    in pieces of 1 MiB
 *   mark:<text>      nothing; puts a marker on the command line for finding this process
 *   echo:<rest>      must come last; <rest> is not split. Write "argc <count> hex <hex>" to stderr,
 *                    the count of arguments received and the first argument's UTF-8 bytes in hex
 *   ansi-echo:<rest> must come last; <rest> is not split. Write "ansi argc <count> hex <hex>" to
 *                    stderr: the same for the arguments main() got from the C runtime's ANSI start-up
 *                    (GetCommandLineA, the command line in the system's code page), the first one
 *                    converted from that code page to UTF-8
 *
 * The steps are taken from the command line as CommandLineToArgvW splits it, the convention the
 * service encodes for. Without steps it writes nothing and exits with code 0.
 */
#include <windows.h>
#include <shellapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void write_all(DWORD which, const char* data, size_t size) {
  HANDLE stream = GetStdHandle(which);
  while (size > 0) {
    DWORD written = 0;
    if (stream == NULL || stream == INVALID_HANDLE_VALUE ||
        !WriteFile(stream, data, (DWORD)(size > 65536 ? 65536 : size), &written, NULL) || written == 0) {
      return; /* no such stream, or its reader is gone: like the POSIX twin's ignored stdout error */
    }
    data += written;
    size -= written;
  }
}

static void err_line(const char* text) {
  write_all(STD_ERROR_HANDLE, text, strlen(text));
  write_all(STD_ERROR_HANDLE, "\n", 1);
}

static char* to_utf8(const wchar_t* text) {
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
  char* out = (char*)malloc(bytes > 0 ? (size_t)bytes : 1);
  if (bytes <= 0) {
    out[0] = '\0';
    return out;
  }
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out, bytes, NULL, NULL);
  return out;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static const char* handle_kind(HANDLE handle) {
  if (handle == NULL || handle == INVALID_HANDLE_VALUE) return "none";
  switch (GetFileType(handle)) {
    case FILE_TYPE_DISK: return "disk";
    case FILE_TYPE_CHAR: return "char";
    case FILE_TYPE_PIPE: return "pipe";
    default: return "unknown";
  }
}

static void flood(long count) {
  size_t size = (size_t)count * 40;
  char* data = (char*)malloc(size + 1);
  LARGE_INTEGER frequency, start, end;
  char line[41];
  char summary[128];
  for (long i = 0; i < count; ++i) {
    snprintf(line, sizeof line, "flood line %028ld\n", i);
    memcpy(data + (size_t)i * 40, line, 40);
  }
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  for (size_t at = 0; at < size; at += 65536) {
    write_all(STD_ERROR_HANDLE, data + at, size - at > 65536 ? 65536 : size - at);
  }
  QueryPerformanceCounter(&end);
  snprintf(summary, sizeof summary, "flood %ld lines %lu bytes %.6f s\n", count, (unsigned long)size,
           (double)(end.QuadPart - start.QuadPart) / (double)frequency.QuadPart);
  write_all(STD_OUTPUT_HANDLE, summary, strlen(summary));
  free(data);
}

static void long_line(long long size) {
  const size_t piece = (1u << 20) - (1u << 20) % 10;
  char* data = (char*)malloc(piece);
  for (size_t i = 0; i < piece; ++i) data[i] = (char)('0' + i % 10);
  for (long long written = 0; written < size;) {
    size_t count = size - written < (long long)piece ? (size_t)(size - written) : piece;
    write_all(STD_ERROR_HANDLE, data, count);
    written += (long long)count;
  }
  write_all(STD_ERROR_HANDLE, "\n", 1);
  free(data);
}

/* Runs one step; returns 0 to go on. */
static int run_step(char* step) {
  char buffer[256];
  char* value = strchr(step, ':');
  if (value != NULL) *value++ = '\0';
  else value = step + strlen(step);

  if (strcmp(step, "lines") == 0) {
    long n = strtol(value, NULL, 10);
    for (long i = 1; i <= n; ++i) {
      snprintf(buffer, sizeof buffer, "line %ld", i);
      err_line(buffer);
    }
  } else if (strcmp(step, "raw") == 0) {
    size_t length = strlen(value) / 2;
    for (size_t i = 0; i < length; ++i) {
      int high = hex_value(value[2 * i]), low = hex_value(value[2 * i + 1]);
      value[i] = (char)((high < 0 ? 0 : high) * 16 + (low < 0 ? 0 : low));
    }
    write_all(STD_ERROR_HANDLE, value, length);
  } else if (strcmp(step, "stdout") == 0) {
    write_all(STD_OUTPUT_HANDLE, value, strlen(value));
    write_all(STD_OUTPUT_HANDLE, "\n", 1);
  } else if (strcmp(step, "pid") == 0) {
    snprintf(buffer, sizeof buffer, "pid %lu", (unsigned long)GetCurrentProcessId());
    err_line(buffer);
  } else if (strcmp(step, "fds") == 0) {
    const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
      snprintf(buffer, sizeof buffer, "fd %d %s", i, handle_kind(GetStdHandle(which[i])));
      err_line(buffer);
    }
  } else if (strcmp(step, "sleep") == 0) {
    Sleep((DWORD)(strtod(value, NULL) * 1000.0));
  } else if (strcmp(step, "exit") == 0) {
    ExitProcess((UINT)strtol(value, NULL, 10));
  } else if (strcmp(step, "flood") == 0) {
    flood(strtol(value, NULL, 10));
  } else if (strcmp(step, "long") == 0) {
    long_line(strtoll(value, NULL, 10));
  } else if (strcmp(step, "mark") == 0 || step[0] == '\0') {
    /* nothing */
  } else {
    snprintf(buffer, sizeof buffer, "sample core: unknown step '%s'", step);
    err_line(buffer);
    ExitProcess(2);
  }
  return 0;
}

/* "<label> <count> hex <hex of text>" on stderr. */
static void echo_line(const char* label, int count, const char* text) {
  size_t length = strlen(text);
  char* line = (char*)malloc(64 + 2 * length);
  int at = snprintf(line, 64, "%sargc %d hex ", label, count);
  for (size_t i = 0; i < length; ++i) at += sprintf(line + at, "%02x", (unsigned char)text[i]);
  err_line(line);
  free(line);
}

static char* ansi_to_utf8(const char* text) {
  int units = MultiByteToWideChar(CP_ACP, 0, text, -1, NULL, 0);
  wchar_t* wide = (wchar_t*)malloc(sizeof(wchar_t) * (size_t)(units > 0 ? units : 1));
  wide[0] = L'\0';
  if (units > 0) MultiByteToWideChar(CP_ACP, 0, text, -1, wide, units);
  char* utf8 = to_utf8(wide);
  free(wide);
  return utf8;
}

int main(int crt_argc, char** crt_argv) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  char* argument = to_utf8(argc > 1 ? argv[1] : L"");
  int echo = 0;
  int ansi_echo = 0;
  char* rest = argument;
  while (*rest != '\0') {
    char* end = strchr(rest, ';');
    if (end != NULL) *end = '\0';
    if (strcmp(rest, "echo") == 0 || strncmp(rest, "echo:", 5) == 0) {
      echo = 1;
      break;
    }
    if (strcmp(rest, "ansi-echo") == 0 || strncmp(rest, "ansi-echo:", 10) == 0) {
      ansi_echo = 1;
      break;
    }
    run_step(rest);
    if (end == NULL) break;
    rest = end + 1;
  }
  if (echo) echo_line("", argc > 0 ? argc - 1 : 0, to_utf8(argc > 1 ? argv[1] : L""));
  if (ansi_echo) echo_line("ansi ", crt_argc > 0 ? crt_argc - 1 : 0, ansi_to_utf8(crt_argc > 1 ? crt_argv[1] : ""));
  return 0;
}
