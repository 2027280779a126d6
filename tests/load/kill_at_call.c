/* Preloaded into save_loop by interrupt_test.py: the process kills itself with
 * SIGKILL at the Nth call of a file-replacing function (rename, renameat, link,
 * linkat, unlink, remove), just before it runs or just after it returned. So every
 * gap between the installer's or the config save's file operations can be hit
 * exactly, which random kills reach only by chance.
 *
 *   OLVIO_KILL_AT_CALL=N  OLVIO_KILL_WHEN=before|after
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_long calls;

/* Only the driver itself: the builds its installer tests run go without it. */
__attribute__((constructor)) static void leave_children_alone(void) { unsetenv("LD_PRELOAD"); }

static long kill_at(void) {
  const char* text = getenv("OLVIO_KILL_AT_CALL");
  return text ? atol(text) : 0;
}

static int after(void) {
  const char* text = getenv("OLVIO_KILL_WHEN");
  return text && strcmp(text, "after") == 0;
}

static void note(const char* name) {
  /* The call log tells the test how many calls a whole save makes. */
  const char* log = getenv("OLVIO_CALL_LOG");
  if (!log) return;
  FILE* f = fopen(log, "a");
  if (!f) return;
  fprintf(f, "%s\n", name);
  fclose(f);
}

static void before_call(const char* name) {
  note(name);
  long n = atomic_fetch_add(&calls, 1) + 1;
  if (n == kill_at() && !after()) raise(SIGKILL);
}

static void after_call(void) {
  if (atomic_load(&calls) == kill_at() && after()) raise(SIGKILL);
}

#define WRAP(ret, name, params, args)                                 \
  ret name params {                                                   \
    static ret(*real) params;                                         \
    if (!real) real = (ret(*) params)dlsym(RTLD_NEXT, #name);          \
    before_call(#name);                                               \
    ret result = real args;                                           \
    after_call();                                                     \
    return result;                                                    \
  }

WRAP(int, rename, (const char* from, const char* to), (from, to))
WRAP(int, renameat, (int fd1, const char* from, int fd2, const char* to), (fd1, from, fd2, to))
WRAP(int, link, (const char* from, const char* to), (from, to))
WRAP(int, linkat, (int fd1, const char* from, int fd2, const char* to, int flags), (fd1, from, fd2, to, flags))
WRAP(int, unlink, (const char* path), (path))
WRAP(int, remove, (const char* path), (path))
