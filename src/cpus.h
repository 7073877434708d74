// How many CPUs this process may run on.
#ifndef QUOBREL_CPUS_H
#define QUOBREL_CPUS_H

#include <cstddef>

namespace quobrel {

// On Linux, the CPUs of the process's affinity mask, lowered to its control
// group's CPU quota where one is set; elsewhere the hardware's count. At
// least 1.
std::size_t usable_cpus();

}  // namespace quobrel

#endif
