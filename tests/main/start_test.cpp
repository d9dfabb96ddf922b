/*
 * Checks that build_config_on_thread runs the configuration builder on a thread with at least an 8
 * MiB stack and returns its result. It also checks that a BrokenBuiltin thrown there ends the
 * process with code 101 after printing exactly one line.
 */
#include "main/start.h"

#include <gtest/gtest.h>

#include <pthread.h>

TEST(StartUp, builds_the_configuration_on_an_8_mib_stack) {
  size_t stack = 0;
  auto config = app::build_config_on_thread([&] {
    pthread_attr_t attr;
    // The stack size is read from inside the builder, so it is the size of the thread that
    // build_config_on_thread made.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return config::build_config();
  });
  EXPECT_EQ(config.product_name, "Zarvo Email");
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(StartUpDeathTest, a_failed_configuration_exits_101_with_one_line) {
  // EXPECT_EXIT runs this in a child process, whose exit code and stderr are matched.
  EXPECT_EXIT(app::build_config_on_thread([]() -> config::BuiltinConfig {
                throw config::BrokenBuiltin("invalid semantic version: 0.1");
              }),
              ::testing::ExitedWithCode(101),
              "^\\[app\\] the generated configuration failed during creation: invalid semantic "
              "version: 0.1\n$");
}
