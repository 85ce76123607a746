// The decoder tests' fixture helpers, shared with the loader tests.
#include "tests/core/decoders/decoder_fixtures_testutil.cpp"
