#include "sim/gadget/connection_tag.h"

#include <gtest/gtest.h>

namespace tamby::sim {
namespace {

TEST(ConnectionTag, OnlyTheCurrentConnectionIsServed) {
    EXPECT_TRUE(ForCurrentConnection(true, 3, 3));
    EXPECT_FALSE(ForCurrentConnection(true, 2, 3));   // sent before a departure
    EXPECT_FALSE(ForCurrentConnection(false, 3, 3));  // unbound since
}

}  // namespace
}  // namespace tamby::sim
