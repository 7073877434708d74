// The CPUs a call may use: what the scheduler lets this process run on
// (taskset, a batch system's allocation, a container's quota), not what the
// machine has.
#include "cpus.h"

#include <algorithm>
#include <thread>

#if defined(__linux__)
#include <sched.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#endif

namespace quobrel {

namespace {

#if defined(__linux__)

std::size_t affinity_cpus() {
  // Masks for up to 4096 CPUs; a larger machine is taken at its word.
  for (int cpus = 1024; cpus <= 4096; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    const bool got = sched_getaffinity(0, bytes, set) == 0;
    const int count = got ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (got) return static_cast<std::size_t>(count);
  }
  return 0;
}

// The quota in `dir`, as whole CPUs (at least one); 0 for none. Version 2
// keeps "quota period" (or "max period") in cpu.max, version 1 the two in
// files of their own.
std::size_t quota_in(const std::string& dir, bool v2) {
  std::ifstream first(dir + (v2 ? "/cpu.max" : "/cpu.cfs_quota_us"));
  std::ifstream second(dir + "/cpu.cfs_period_us");
  std::string quota;
  long long period = 0;
  if (!(first >> quota) || !((v2 ? first : second) >> period) || quota == "max") return 0;
  const long long q = std::atoll(quota.c_str());
  if (q <= 0 || period <= 0) return 0;
  return static_cast<std::size_t>(std::max<long long>(1, (q + period - 1) / period));
}

// The CPU quota of this process's control group or of any group above it
// (version 2, or version 1's cpu controller), as whole CPUs; 0 where none
// is set.
std::size_t cgroup_cpus() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  std::size_t least = 0;
  while (std::getline(groups, line)) {
    // hierarchy-ID:controllers:path
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    const bool v2 = controllers == ",,";
    if (!v2 && controllers.find(",cpu,") == std::string::npos) continue;
    for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
      if (v2 != (std::strcmp(root, "/sys/fs/cgroup") == 0)) continue;
      for (std::string group = line.substr(second + 1);; group.erase(group.find_last_of('/'))) {
        const std::size_t cpus = quota_in(root + group, v2);
        if (cpus > 0 && (least == 0 || cpus < least)) least = cpus;
        if (group.empty() || group == "/") break;
      }
    }
  }
  return least;
}

#endif

}  // namespace

std::size_t usable_cpus() {
  std::size_t cpus = std::thread::hardware_concurrency();
#if defined(__linux__)
  const std::size_t allowed = affinity_cpus();
  if (allowed > 0) cpus = allowed;
  const std::size_t quota = cgroup_cpus();
  if (quota > 0) cpus = std::min(cpus, quota);
#endif
  return std::max<std::size_t>(1, cpus);
}

}  // namespace quobrel
