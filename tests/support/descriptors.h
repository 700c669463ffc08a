// The descriptors the test process holds, to check that nothing was
// closed or leaked.
#ifndef VEXO_TEST_DESCRIPTORS_H
#define VEXO_TEST_DESCRIPTORS_H

#include <set>

namespace vtest {

std::set<int> open_descriptors();

}  // namespace vtest

#endif  // VEXO_TEST_DESCRIPTORS_H
