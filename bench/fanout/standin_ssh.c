/* A stand-in for the OpenSSH client that runs the remote command on this
 * machine: it takes ssh's options (before and after the destination, as ssh
 * does), ignores them and the destination, joins the remaining words with
 * spaces as ssh does for the remote shell, and runs that text. Text without
 * shell syntax is run directly (split at spaces, looked up in PATH), so the
 * stand-in costs one exec; anything else goes through /bin/sh -c.
 * Built static, so starting it needs no dynamic loader either. Built with
 * BENCH_RECORD_START, it first records when it started (start_record.h). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifdef BENCH_RECORD_START
#include "start_record.h"
#endif

/* The options of ssh that take an argument. */
static const char kWithArgument[] = "BbcDEeFIiJLlmOopQRSWw";

static int NeedsShell(const char* text) {
  return strpbrk(text, "|&;<>()$`\\\"'*?[#~=%{}\n\t") != NULL;
}

int main(int argc, char** argv) {
#ifdef BENCH_RECORD_START
  RecordStart();
#endif
  int i = 1;
  int haveHost = 0;
  while (i < argc) {
    const char* a = argv[i];
    if (strcmp(a, "--") == 0) {
      ++i;
      if (!haveHost && i < argc) {
        haveHost = 1;
        ++i;
      }
      break;
    }
    if (a[0] == '-' && a[1] != '\0') {
      for (const char* c = a + 1; *c; ++c) {
        if (strchr(kWithArgument, *c)) {
          if (c[1] == '\0') ++i; /* the argument is the next word */
          break;
        }
      }
      ++i;
      continue;
    }
    if (haveHost) break; /* the command starts here */
    haveHost = 1;
    ++i;
  }
  if (!haveHost || i >= argc) {
    fprintf(stderr, "standin ssh: no destination or no command\n");
    return 255;
  }
  size_t len = 0;
  for (int k = i; k < argc; ++k) len += strlen(argv[k]) + 1;
  char* text = malloc(len + 1);
  if (!text) return 255;
  text[0] = '\0';
  for (int k = i; k < argc; ++k) {
    if (k > i) strcat(text, " ");
    strcat(text, argv[k]);
  }
  if (NeedsShell(text)) {
    execl("/bin/sh", "sh", "-c", text, (char*)NULL);
    perror("standin ssh: exec /bin/sh");
    return 255;
  }
  char* words[256];
  int n = 0;
  for (char* w = strtok(text, " "); w && n < 255; w = strtok(NULL, " ")) words[n++] = w;
  words[n] = NULL;
  if (n == 0) return 0;
  execvp(words[0], words);
  fprintf(stderr, "standin ssh: exec %s: ", words[0]);
  perror(NULL);
  return 127;
}
