/*
 * Hands arguments and environment to ov_main and returns its exit status.
 */
#include "daemon/ov_startup.h"

int main(int argc, char** argv, char** envp)
{
    return ov_main(argc, argv, envp);
}
