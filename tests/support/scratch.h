// Small helpers of the tests: the number of descriptors the process
// holds, and a directory of the test's own, removed with its contents.
#ifndef VORLIX_TESTS_SCRATCH_H
#define VORLIX_TESTS_SCRATCH_H

#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

inline int open_descriptors()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dir && readdir(dir))
        ++count;
    if (dir)
        closedir(dir);
    return count;
}

struct ScratchDirectory {
    ScratchDirectory()
    {
        char pattern[] = "/tmp/vorlix-test-XXXXXX";
        if (mkdtemp(pattern))
            path = std::string(pattern) + "/";
    }
    ~ScratchDirectory() { remove(path); }
    static void remove(const std::string &path)
    {
        std::error_code ignored;  // what cannot be removed stays behind in /tmp
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    ScratchDirectory(const ScratchDirectory &) = delete;
    ScratchDirectory &operator=(const ScratchDirectory &) = delete;

    std::string path;  // with its trailing slash; empty when it could not be made
};

#endif
