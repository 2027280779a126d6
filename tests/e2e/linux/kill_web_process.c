/* Preloaded into the client under test: the web process dies before it can show
   the first page, the way a broken WebKitGTK installation fails, at a moment the
   test decides rather than a clock. The client process holds back its answer to
   the first request of its own scheme (by then the web process has finished its
   start-up handshake with the client, and dying earlier would make WebKit abort
   the whole client) and kills every web process it started; the held request is
   never answered, so no page can finish loading first, on a fast machine or a
   slow one. The web process, which inherits the preload, is left alone by it. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int held;

/* The parent of process pid, or 0. */
static pid_t parent_of(pid_t pid) {
  char path[64], line[512];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  size_t n = fread(line, 1, sizeof line - 1, f);
  fclose(f);
  line[n] = '\0';
  const char* close_paren = strrchr(line, ')'); /* the name may hold spaces */
  int ppid = 0;
  if (!close_paren || sscanf(close_paren + 1, " %*c %d", &ppid) != 1) return 0;
  return (pid_t)ppid;
}

static int is_web_process(pid_t pid) {
  char path[64], exe[4096];
  snprintf(path, sizeof path, "/proc/%d/exe", (int)pid);
  ssize_t n = readlink(path, exe, sizeof exe - 1);
  if (n <= 0) return 0;
  exe[n] = '\0';
  const char* base = strrchr(exe, '/');
  return base && strcmp(base + 1, "WebKitWebProcess") == 0;
}

/* Kills the web processes that descend from this process; returns how many. */
static int kill_own_web_processes(void) {
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  int killed = 0;
  const pid_t self = getpid();
  struct dirent* entry;
  while ((entry = readdir(proc)) != NULL) {
    pid_t pid = (pid_t)atoi(entry->d_name);
    if (pid <= 0 || !is_web_process(pid)) continue;
    pid_t up = pid;
    for (int depth = 0; depth < 16 && up > 1 && up != self; ++depth) up = parent_of(up);
    if (up == self && kill(pid, SIGKILL) == 0) ++killed;
  }
  closedir(proc);
  return killed;
}

void webkit_uri_scheme_request_finish_with_response(void* request, void* response) {
  if (!held && kill_own_web_processes() > 0) {
    held = 1;
    return; /* never answered: the page it asked for cannot finish loading */
  }
  void (*next)(void*, void*) = (void (*)(void*, void*))dlsym(RTLD_NEXT, "webkit_uri_scheme_request_finish_with_response");
  if (next) next(request, response);
}
