/* Drops one file's pages from the page cache without root: fsync (dirty
 * pages cannot be dropped), then posix_fadvise(POSIX_FADV_DONTNEED).
 * Counts the file's resident pages with mincore before and after and
 * prints "<resident before> <resident after> <pages in file>".
 * With -n it only counts (prints the count twice) and drops nothing.
 *   cc -O2 bench/evict.c -o evict && ./evict [-n] FILE            */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static long resident(int fd, size_t size, size_t page, unsigned char* vec) {
  if (size == 0) return 0;
  void* p = mmap(NULL, size, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED || mincore(p, size, vec) != 0) return -1;
  munmap(p, size);
  long n = 0;
  for (size_t i = 0; i < (size + page - 1) / page; ++i) n += vec[i] & 1;
  return n;
}

int main(int argc, char** argv) {
  const int count_only = argc == 3 && strcmp(argv[1], "-n") == 0;
  if (argc != 2 + count_only) return 2;
  const int fd = open(argv[argc - 1], O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return 1;
  const size_t size = (size_t)st.st_size, page = (size_t)sysconf(_SC_PAGESIZE);
  const size_t pages = (size + page - 1) / page;
  unsigned char* vec = malloc(pages + 1);
  const long before = resident(fd, size, page, vec);
  if (!count_only && (fsync(fd) != 0 || posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0)) return 1;
  const long after = count_only ? before : resident(fd, size, page, vec);
  printf("%ld %ld %zu\n", before, after, pages);
  return before < 0 || after < 0;
}
