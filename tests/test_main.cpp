// The test programs above the image layer start the engine as the programs do, before any test runs.
#include <gtest/gtest.h>

#include "io/engine.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    tvx::StartEngine();
    return RUN_ALL_TESTS();
}
