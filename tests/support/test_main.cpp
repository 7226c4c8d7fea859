// Every test program without a main of its own runs its tests this way.
#include "support/test_libraries.h"

int main(int argc, char** argv)
{
    return RunTestsWithLibraries(argc, argv);
}
