// The handle table: an object learns when its last handle closes, whether
// the handle is closed by itself or with the rest of its owner's (a process
// that ends), and its reference goes after that.
#include "platform/kernel/object.h"

#include <gtest/gtest.h>

namespace {

struct Counted : platform::PlatformObject {
  int* last_closed;
  int* destroyed;
  Counted(int* l, int* d) : last_closed(l), destroyed(d) {}
  ~Counted() override { ++*destroyed; }
  void on_last_handle_closed() override { ++*last_closed; }
};

void* g_owner = nullptr;
void* Owner() { return g_owner; }

class HandleTest : public testing::Test {
 protected:
  // The processes' own hook, when a test before installed it, comes back.
  void SetUp() override { previous_ = platform::set_handle_owner_hook(nullptr); }
  void TearDown() override {
    platform::set_handle_owner_hook(previous_);
    g_owner = nullptr;
  }
  platform::HandleOwnerHook previous_ = nullptr;
};

TEST_F(HandleTest, LastHandleClosedOnceWhenTheLastOfSeveralCloses) {
  int last = 0, gone = 0;
  auto* object = new Counted(&last, &gone);
  object->add_ref();  // a second handle's reference
  HANDLE a = platform::create_handle(object);
  HANDLE b = platform::create_handle(object);
  EXPECT_TRUE(platform::close_handle(a));
  EXPECT_EQ(0, last);
  EXPECT_TRUE(platform::close_handle(b));
  EXPECT_EQ(1, last);
  EXPECT_EQ(1, gone);
  EXPECT_FALSE(platform::close_handle(b));
}

TEST_F(HandleTest, OwnersHandlesClosedTogetherTellTheirObjects) {
  int last = 0, gone = 0, other_last = 0, other_gone = 0;
  int process = 0;
  platform::set_handle_owner_hook(Owner);
  g_owner = &process;
  HANDLE mine = platform::create_handle(new Counted(&last, &gone));
  g_owner = nullptr;
  HANDLE kernel = platform::create_handle(new Counted(&other_last, &other_gone));
  EXPECT_EQ(1u, platform::handle_count_of(&process));
  platform::close_handles_of(&process);
  EXPECT_EQ(1, last);
  EXPECT_EQ(1, gone);
  EXPECT_EQ(0, other_last);
  EXPECT_FALSE(platform::close_handle(mine));
  EXPECT_TRUE(platform::close_handle(kernel));
  EXPECT_EQ(1, other_last);
  EXPECT_EQ(1, other_gone);
}

}  // namespace
