/*
 * Defines one test that always passes, with no other checks.
 */
#include <gtest/gtest.h>
TEST(BuildInt, Links) { SUCCEED(); }
