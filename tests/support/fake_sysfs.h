// A small sysfs tree of a test's own, for the serial-flags seam: it says of
// chosen character devices which bus their device sits on.
//
//   FakeSysfs sysfs;
//   sysfs.char_device(fd, "usb-serial");   // this descriptor's device is a USB serial port
//   ow_pt_sysfs_root = sysfs.root();
#ifndef VORLIX_TESTS_FAKE_SYSFS_H
#define VORLIX_TESTS_FAKE_SYSFS_H

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/scratch.h"

class FakeSysfs {
public:
    std::string root() const { return scratch_.path + "sys"; }

    // The device of fd on bus (its subsystem link), or with no device at
    // all (bus nullptr), as a pseudo-terminal is. false when fd is no
    // character device or the tree could not be made.
    bool char_device(int fd, const char *bus)
    {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || scratch_.path.empty())
            return false;
        const std::string number = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        const std::string device = root() + "/devices/" + number;
        const std::string link = root() + "/dev/char/" + number;
        std::string make = "rm -rf '" + device + "' '" + link + "' && mkdir -p '" + device + "/dev' '" + root() +
                           "/dev/char'";
        if (bus)
            make += " '" + root() + "/bus/" + bus + "'";
        if (std::system(make.c_str()) != 0 || symlink(("../../devices/" + number + "/dev").c_str(), link.c_str()) != 0)
            return false;
        // dev/char/N:M is the tty's own directory; its device link leads to
        // the port's device, whose subsystem link names the bus.
        if (!bus)
            return true;
        return symlink("..", (device + "/dev/device").c_str()) == 0 &&
               symlink(("../../bus/" + std::string(bus)).c_str(), (device + "/subsystem").c_str()) == 0;
    }

private:
    ScratchDirectory scratch_;
};

#endif
