/*
 * Tests StateRegistry, which holds one shared value per type: get gives null for a type never
 * managed, and a second manage returns false and leaves the first instance in place.
 */
#include "platform/state.h"

#include <gtest/gtest.h>

#include "platform/locked.h"

using namespace platform;

struct Zoomish {
  Locked<double> factor{1.0};
};

TEST(StateRegistry, a_second_registration_keeps_the_first_value) {
  StateRegistry states;
  EXPECT_EQ(states.get<Zoomish>(), nullptr);
  auto first = std::make_shared<Zoomish>();
  auto second = std::make_shared<Zoomish>();
  second->factor.with([](double& f) { f = 2.0; });
  EXPECT_TRUE(states.manage(first));
  EXPECT_FALSE(states.manage(second));
  EXPECT_EQ(states.get<Zoomish>(), first);
  EXPECT_EQ(states.get<Zoomish>()->factor.copy(), 1.0);
  EXPECT_EQ(states.get<int>(), nullptr);
}
