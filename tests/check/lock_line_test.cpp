// The setup check's reading of /proc/locks: which lines name an flock's
// holder, and the node they name, also by an inode past 32 bits.
#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include <string>

#include "check/check.h"

TEST(LockLine, TheHolderAndNodeOfEachHeldFlock)
{
    struct Case {
        const char *line;
        bool held;
        int pid;
        dev_t filesystem;
        uint64_t inode;
    };
    const Case cases[] = {
        {"1: FLOCK  ADVISORY  WRITE 5107 00:1a:3 0 EOF", true, 5107, makedev(0, 0x1a), 3},
        // An inode of a large filesystem: past what 32 bits hold.
        {"2: FLOCK  ADVISORY  WRITE 77 fd:01:4294967299 0 EOF", true, 77, makedev(0xfd, 1), 4294967299ull},
        {"3: FLOCK  ADVISORY  WRITE 9 103:02:18446744073709551615 0 EOF", true, 9, makedev(0x103, 2),
         18446744073709551615ull},
        // A waiter holds nothing; neither do other kinds of lock.
        {"1: -> FLOCK  ADVISORY  WRITE 5108 00:1a:3 0 EOF", false, 0, 0, 0},
        {"4: POSIX  ADVISORY  WRITE 812 00:1a:9 0 EOF", false, 0, 0, 0},
        {"5: OFDLCK ADVISORY  READ  -1 00:06:1 0 EOF", false, 0, 0, 0},
        // Past 64 bits, or cut short: no node.
        {"6: FLOCK  ADVISORY  WRITE 10 00:1a:18446744073709551616x 0 EOF", false, 0, 0, 0},
        {"7: FLOCK  ADVISORY  WRITE 10 00:1a", false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        LockLine lock;
        ASSERT_EQ(parse_lock_line(c.line, &lock), c.held);
        if (!c.held)
            continue;
        EXPECT_EQ(lock.pid, c.pid);
        EXPECT_EQ(lock.filesystem, c.filesystem);
        EXPECT_EQ(lock.inode, c.inode);
    }
}
