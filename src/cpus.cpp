// The CPUs a call may use: what the scheduler lets this process run on
// (taskset, a batch system's allocation, a container's quota), not what the
// machine has.
#include "cpus.h"

#include <algorithm>
#include <thread>

#if defined(__linux__)
#include <sched.h>

#include <cstdio>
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

// Whole CPUs in a quota of `quota` per `period` microseconds (at least one);
// 0 for none set.
std::size_t quota_cpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<std::size_t>(std::max<long long>(1, (quota + period - 1) / period));
}

// The smallest quota on the way from `group` up to the hierarchy's root,
// read by `read_quota(directory)`; 0 for none.
template <class ReadQuota>
std::size_t smallest_quota(const std::string& root, std::string group, ReadQuota read_quota) {
  std::size_t least = 0;
  for (;;) {
    const std::size_t cpus = read_quota(root + group);
    if (cpus > 0 && (least == 0 || cpus < least)) least = cpus;
    if (group.empty() || group == "/") return least;
    group.erase(group.find_last_of('/'));
  }
}

std::size_t cgroup2_quota(const std::string& dir) {
  std::ifstream in(dir + "/cpu.max");
  std::string quota;
  long long period = 0;
  if (!(in >> quota >> period) || quota == "max") return 0;
  return quota_cpus(std::atoll(quota.c_str()), period);
}

std::size_t cgroup1_quota(const std::string& dir) {
  std::ifstream quota_in(dir + "/cpu.cfs_quota_us");
  std::ifstream period_in(dir + "/cpu.cfs_period_us");
  long long quota = 0;
  long long period = 0;
  if (!(quota_in >> quota) || !(period_in >> period)) return 0;
  return quota_cpus(quota, period);
}

// The CPU quota of this process's control group (version 2, or version 1's
// cpu controller), as whole CPUs; 0 where none is set.
std::size_t cgroup_cpus() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  std::size_t least = 0;
  while (std::getline(groups, line)) {
    // hierarchy-ID:controllers:path
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    std::size_t cpus = 0;
    if (controllers.empty()) {
      cpus = smallest_quota("/sys/fs/cgroup", path, cgroup2_quota);
    } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
      for (const char* root : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
        cpus = smallest_quota(root, path, cgroup1_quota);
        if (cpus > 0) break;
      }
    }
    if (cpus > 0 && (least == 0 || cpus < least)) least = cpus;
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
