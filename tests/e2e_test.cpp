// End-to-end loads: every fixture under tests/fixtures is loaded by the
// built dbforge and compared with its expectations (see fixture_runner.h).
#include <gtest/gtest.h>

#include <cctype>

#include "tests/fixture_runner.h"

class FixtureLoad : public ::testing::TestWithParam<std::string> {};

TEST_P(FixtureLoad, MatchesExpectations)
{
    LoadRun run = run_fixture(GetParam(), {});
    expect_fixture_result(GetParam(), run);
    run_free(&run);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureLoad, ::testing::ValuesIn(fixture_names()),
                         fixture_test_name);
