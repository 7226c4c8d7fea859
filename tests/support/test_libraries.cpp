/*
 * Puts the start of FreeImage and curl before a whole test run and their stop, in reverse order,
 * after it.
 */
#include "support/test_libraries.h"

#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include <FreeImage.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

void StartTestLibraries()
{
    FreeImage_Initialise(FALSE);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Otherwise a write to a connection closed by its peer would end the program.
    std::signal(SIGPIPE, SIG_IGN);
}

void StopTestLibraries()
{
    curl_global_cleanup();
    FreeImage_DeInitialise();
}

int RunTestsWithLibraries(int argc, char** argv)
{
    StartTestLibraries();
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    StopTestLibraries();
    return result;
}

void PreferMemoryTempFolder()
{
    if (!std::getenv("TMPDIR") && access("/dev/shm", W_OK) == 0)
        setenv("TMPDIR", "/dev/shm", 0);
}
