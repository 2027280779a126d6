/* Preloaded into the client under test: WebKit's web process dies shortly after
   it has started, before it can show a page, the way a broken WebKitGTK
   installation fails. (Dying before its start-up handshake would make WebKit
   abort the whole client, which no program can catch.) Other processes are
   untouched. */
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void* die_soon(void* unused) {
  (void)unused;
  struct timespec delay = {0, 100 * 1000 * 1000};
  nanosleep(&delay, NULL);
  raise(SIGKILL);
  return NULL;
}

__attribute__((constructor)) static void kill_web_process(void) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = '\0';
  const char* base = strrchr(exe, '/');
  pthread_t thread;
  if (base && strcmp(base + 1, "WebKitWebProcess") == 0 && pthread_create(&thread, NULL, die_soon, NULL) == 0)
    pthread_detach(thread);
}
