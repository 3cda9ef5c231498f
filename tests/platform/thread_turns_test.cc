// Platform threads under the virtual clock take turns on the driver of time's
// OS thread: what belongs to a thread (its last error, its id, the exception
// it is handling) stays its own across the turns of others, and a thread that
// only looks at an object lets the thread it waits for run.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/kernel/clock.h"
#include "platform/win32/sync.h"
#include "tests/support/virtual_time.h"

namespace {

class ThreadTurnsTest : public VirtualTimeTest {};

HANDLE Start(LPTHREAD_START_ROUTINE routine, void* context) {
  HANDLE thread = CreateThread(nullptr, 0, routine, context, 0, nullptr);
  EXPECT_NE(nullptr, thread);
  return thread;
}

void Join(HANDLE thread) {
  EXPECT_TRUE(platform::run_until([&] { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }, platform::seconds(1)));
  CloseHandle(thread);
}

struct Pair {
  HANDLE first_waits = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE second_waits = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DWORD error_after_wait[2] = {};
  DWORD id_before[2] = {}, id_after[2] = {};
  std::string rethrown[2];
  ~Pair() {
    CloseHandle(first_waits);
    CloseHandle(second_waits);
  }
};

DWORD WINAPI FirstKeepsItsError(LPVOID p) {
  auto* pair = static_cast<Pair*>(p);
  SetLastError(11);
  pair->id_before[0] = GetCurrentThreadId();
  WaitForSingleObject(pair->first_waits, INFINITE);  // the second runs meanwhile
  pair->error_after_wait[0] = GetLastError();
  pair->id_after[0] = GetCurrentThreadId();
  SetEvent(pair->second_waits);
  return 0;
}

DWORD WINAPI SecondKeepsItsError(LPVOID p) {
  auto* pair = static_cast<Pair*>(p);
  SetLastError(22);
  pair->id_before[1] = GetCurrentThreadId();
  SetEvent(pair->first_waits);
  WaitForSingleObject(pair->second_waits, INFINITE);
  pair->error_after_wait[1] = GetLastError();
  pair->id_after[1] = GetCurrentThreadId();
  return 0;
}

TEST_F(ThreadTurnsTest, EachThreadKeepsItsLastErrorAndIdAcrossTheOthersTurns) {
  Pair pair;
  HANDLE first = Start(FirstKeepsItsError, &pair);
  HANDLE second = Start(SecondKeepsItsError, &pair);
  Join(first);
  Join(second);
  EXPECT_EQ(11u, pair.error_after_wait[0]);
  EXPECT_EQ(22u, pair.error_after_wait[1]);
  EXPECT_EQ(pair.id_before[0], pair.id_after[0]);
  EXPECT_EQ(pair.id_before[1], pair.id_after[1]);
  EXPECT_NE(pair.id_after[0], pair.id_after[1]);
}

// Each thread waits inside the handler of its own exception, so the other
// throws and catches while it waits; rethrown afterwards, each is its own.
DWORD WINAPI FirstHandlesItsException(LPVOID p) {
  auto* pair = static_cast<Pair*>(p);
  try {
    throw std::runtime_error("first");
  } catch (...) {
    WaitForSingleObject(pair->first_waits, INFINITE);
    try {
      throw;
    } catch (const std::exception& e) {
      pair->rethrown[0] = e.what();
    }
  }
  SetEvent(pair->second_waits);
  return 0;
}

DWORD WINAPI SecondHandlesItsException(LPVOID p) {
  auto* pair = static_cast<Pair*>(p);
  try {
    throw std::logic_error("second");
  } catch (...) {
    SetEvent(pair->first_waits);
    WaitForSingleObject(pair->second_waits, INFINITE);
    try {
      throw;
    } catch (const std::exception& e) {
      pair->rethrown[1] = e.what();
    }
  }
  return 0;
}

TEST_F(ThreadTurnsTest, AnExceptionBeingHandledStaysWithItsThreadAcrossWaits) {
  Pair pair;
  HANDLE first = Start(FirstHandlesItsException, &pair);
  HANDLE second = Start(SecondHandlesItsException, &pair);
  Join(first);
  Join(second);
  EXPECT_EQ("first", pair.rethrown[0]);
  EXPECT_EQ("second", pair.rethrown[1]);
}

struct Poll {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  int looks = 0;
  ~Poll() { CloseHandle(event); }
};

DWORD WINAPI LooksUntilSet(LPVOID p) {
  auto* poll = static_cast<Poll*>(p);
  while (WaitForSingleObject(poll->event, 0) == WAIT_TIMEOUT) ++poll->looks;
  return 0;
}

DWORD WINAPI Sets(LPVOID p) {
  SetEvent(static_cast<Poll*>(p)->event);
  return 0;
}

TEST_F(ThreadTurnsTest, AThreadThatOnlyLooksLetsTheThreadItWaitsForRun) {
  Poll poll;
  HANDLE looker = Start(LooksUntilSet, &poll);
  HANDLE setter = Start(Sets, &poll);
  Join(looker);
  Join(setter);
  if (platform::threads_take_turns()) {
    EXPECT_EQ(1, poll.looks);  // the setter ran at the first look that found nothing
  } else {
    EXPECT_LE(1, poll.looks);  // OS threads: the looker may look again before the setter runs
  }
  EXPECT_EQ(0, platform::now_ns());
}

}  // namespace
