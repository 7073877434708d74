/* A neighbour in the test session's process, as a JVM, a garbage collector's
 * write barriers or a WebAssembly runtime would be: a thread of its own that
 * keeps reading a guard page of its own, and a SIGSEGV handler of its own
 * that opens the page so the read goes on. While it runs it also watches
 * /proc/self/maps for any file under a given directory, and checks that its
 * handler is still the process's.
 *
 * A neighbour is process-wide by nature, so its state is too. */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <Rinternals.h>

static unsigned char* page;
static size_t page_size;
static atomic_long faults;
static atomic_long maps_seen;
static atomic_long handler_lost;
static atomic_int running;
static pthread_t thread;
static struct sigaction before;
static char watched[4096];

static void on_segv(int sig, siginfo_t* info, void* context) {
  (void)context;
  unsigned char* at = (unsigned char*)info->si_addr;
  if (at >= page && at < page + page_size) {
    mprotect(page, page_size, PROT_READ);
    atomic_fetch_add(&faults, 1);
    return;
  }
  /* Not ours: what a real neighbour would do, let the process die. */
  signal(sig, SIG_DFL);
}

static int maps_name_watched(void) {
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == NULL) return 0;
  char line[8192];
  int found = 0;
  while (fgets(line, sizeof line, maps) != NULL)
    if (strstr(line, watched) != NULL) found = 1;
  fclose(maps);
  return found;
}

static void* keep_faulting(void* unused) {
  (void)unused;
  for (unsigned long i = 0; atomic_load(&running); ++i) {
    mprotect(page, page_size, PROT_NONE);
    (void)*(volatile unsigned char*)page;
    if (i % 16 == 0) {
      struct sigaction now;
      sigaction(SIGSEGV, NULL, &now);
      if (now.sa_sigaction != on_segv) atomic_fetch_add(&handler_lost, 1);
      if (maps_name_watched()) atomic_fetch_add(&maps_seen, 1);
    }
  }
  return NULL;
}

SEXP neighbour_start(SEXP dir) {
  snprintf(watched, sizeof watched, "%s", CHAR(STRING_ELT(dir, 0)));
  page_size = (size_t)sysconf(_SC_PAGESIZE);
  page = mmap(NULL, page_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) Rf_error("no guard page");
  struct sigaction act;
  memset(&act, 0, sizeof act);
  act.sa_sigaction = on_segv;
  act.sa_flags = SA_SIGINFO;
  sigemptyset(&act.sa_mask);
  sigaction(SIGSEGV, &act, &before);
  atomic_store(&running, 1);
  if (pthread_create(&thread, NULL, keep_faulting, NULL) != 0) Rf_error("no thread");
  return R_NilValue;
}

/* c(faults, maps_seen, handler_lost) so far. */
SEXP neighbour_counts(void) {
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
  REAL(out)[0] = (double)atomic_load(&faults);
  REAL(out)[1] = (double)atomic_load(&maps_seen);
  REAL(out)[2] = (double)atomic_load(&handler_lost);
  UNPROTECT(1);
  return out;
}

SEXP neighbour_stop(void) {
  atomic_store(&running, 0);
  pthread_join(thread, NULL);
  sigaction(SIGSEGV, &before, NULL);
  munmap(page, page_size);
  return neighbour_counts();
}
