/* Stands for a program the client starts (a speech program, the restarted client, a
 * new build under its self-test): writes the numbers of the descriptors it was
 * started with, in order and separated by spaces, to the file named by
 * OLVIO_DESCRIPTOR_LIST (through a temporary and a rename, so a reader never sees
 * half a list). With the argument --versao it also answers like a build, printing
 * OLVIO_DESCRIPTOR_VERSION and a line feed.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  const char* list = getenv("OLVIO_DESCRIPTOR_LIST");
  if (!list) return 2;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 3;
  int found[1024];
  int count = 0;
  for (struct dirent* entry; (entry = readdir(dir)) != NULL;) {
    if (entry->d_name[0] == '.') continue;
    const int fd = atoi(entry->d_name);
    if (fd != dirfd(dir) && count < 1024) found[count++] = fd;
  }
  closedir(dir);
  for (int i = 1; i < count; ++i)  /* readdir gives no order */
    for (int j = i; j > 0 && found[j - 1] > found[j]; --j) {
      const int t = found[j];
      found[j] = found[j - 1];
      found[j - 1] = t;
    }

  char tmp[4096];
  if (snprintf(tmp, sizeof tmp, "%s.tmp", list) >= (int)sizeof tmp) return 4;
  FILE* out = fopen(tmp, "w");
  if (!out) return 5;
  for (int i = 0; i < count; ++i) fprintf(out, i ? " %d" : "%d", found[i]);
  if (fclose(out) != 0 || rename(tmp, list) != 0) return 6;

  if (argc > 1 && strcmp(argv[1], "--versao") == 0) {
    const char* version = getenv("OLVIO_DESCRIPTOR_VERSION");
    printf("%s\n", version ? version : "");
  }
  return 0;
}
