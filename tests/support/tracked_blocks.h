// The driver's live tracked blocks as text: the allocating function and
// line of each, for a failing leak check.
#pragma once

#include <string>

#include "driver/transport/cvn_alloc.h"

inline std::string DescribeTrackedBlocks() {
  std::string text;
  CvnTrackedWalk(
      [](PVOID context, const char* function, ULONG line, SIZE_T size, ULONG) {
        *static_cast<std::string*>(context) += "  tracked " + std::to_string(size) + " bytes from " + function +
                                               " line " + std::to_string(line) + "\n";
      },
      &text);
  return text;
}
