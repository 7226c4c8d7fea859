// Every test program starts the image and HTTP libraries once, before any thread, as the program does.
#include <csignal>

#include <FreeImage.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    FreeImage_Initialise(FALSE);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    curl_global_cleanup();
    FreeImage_DeInitialise();
    return result;
}
