/*
 * Sends trace events through the driver's macro and reads back what a capture kept. An event is
 * kept when its flag is enabled and its level is no more detailed than the capture's; with no
 * capture, its arguments are not even evaluated.
 */
#include "platform/kernel/trace.h"

#include <gtest/gtest.h>

#include "driver/core/trace.h"

namespace {

TEST(Trace, SitesAreGatedByFlagAndLevel) {
  platform::trace::Capture capture(TRACE_AVDTP, TRACE_LEVEL_INFORMATION);
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "error %d", 1);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AVDTP, "state %s", "open");
  TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_AVDTP, "detail");
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "other module");
  const auto records = capture.records();
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ("error 1", records[0].text);
  EXPECT_EQ(TRACE_LEVEL_ERROR, records[0].level);
  EXPECT_EQ("state open", records[1].text);
  EXPECT_EQ(TRACE_AVDTP, records[1].flag);
  // The test macro puts the body in a method named TestBody.
  EXPECT_EQ("TestBody", records[1].function);
}

TEST(Trace, NothingIsFormedWhileDisabled) {
  int evaluated = 0;
  auto argument = [&] { return ++evaluated; };
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "%d", argument());
  EXPECT_EQ(0, evaluated);
}

}  // namespace
