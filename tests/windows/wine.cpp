// The wine session of the Windows tools' tests (wine.h): started once before the first
// test, ended after the last.
#include "tests/windows/wine.h"

#include "tests/cordvol/fatimage.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string kWine = "/usr/lib/wine/wine64";
const std::string kServer = "/usr/lib/wine/wineserver";
const std::string kBin = std::string(KRVN_OUT_DIR) + "/windows/bin";
// Kept between runs: making a prefix takes seconds and 700 MB. The server's socket lies
// under $TMPDIR, which every program of this test process shares, so all of them talk
// to the one server started here.
const std::string kPrefix = std::string(KRVN_OUT_DIR) + "/windows/wine-prefix";

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class WineSession : public testing::Environment {
  public:
    void SetUp() override {
        if (!wineMissing().empty())
            return;
        setenv("WINEPREFIX", kPrefix.c_str(), 1);
        setenv("WINEDEBUG", "-all", 1);
        // No Mono or Gecko installer when the prefix is made; nothing draws anything.
        setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
        unsetenv("DISPLAY");
        // The server needs the prefix's folder to exist: without it `wineserver -p` fails,
        // wineboot then starts a server that ends after 3 s without clients, and a program
        // that connects as it ends fails ("wine client error ... Connection reset by peer").
        // An empty folder is made into a prefix by wineboot, through the server started here.
        mkdir(kPrefix.c_str(), 0755);
        if (!sh(shQuote(kServer) + " -p"))
            fprintf(stderr, "wine: the persistent wine server did not start\n");
        if (!exists(kPrefix + "/system.reg"))
            sh(shQuote(kWine) + " wineboot --init");
        // The first program starts winedevice.exe, with /dev/null for its output.
        sh(wineProgram("modinfo") + " --help");
    }
    void TearDown() override {
        if (wineMissing().empty())
            sh(shQuote(kServer) + " -k");
    }
};

const testing::Environment* const session = testing::AddGlobalTestEnvironment(new WineSession);

} // namespace

std::string wineMissing() {
    if (access(kWine.c_str(), X_OK) != 0)
        return "wine64 is not installed (scripts/deps.sh installs it)";
    for (const char* name : {"fatimg", "modinfo", "krvn-events", "compat_check"})
        if (!exists(kBin + "/" + name + ".exe"))
            return kBin + "/" + name + ".exe is missing (make builds it)";
    return "";
}

std::string wineProgram(const std::string& name) {
    return shQuote(kWine) + " " + shQuote(kBin + "/" + name + ".exe");
}
