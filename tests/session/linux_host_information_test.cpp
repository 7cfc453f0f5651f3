/*
 * Feeds cpuinfo text through a string stream and checks which processor name comes back, with an
 * empty string standing for an unknown brand.
 */
#include "session/linux/linux_host_information.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace pravex::hostinfo {
namespace {

TEST(ProcessorBrandString, IsTheFirstModelNameOfCpuinfo) {
    struct Case {
        const char* cpuinfo;
        const char* expected;
    };
    // The second processor's different name catches a parser that keeps the last match. The
    // separator may lack its tab and space, and a value of blanks counts as none.
    const Case cases[] = {
        {"processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 7763 64-Core Processor\n"
         "processor\t: 1\nmodel name\t: something else\n",
         "AMD EPYC 7763 64-Core Processor"},
        {"model name:Intel(R) Xeon(R) Processor", "Intel(R) Xeon(R) Processor"},
        // Arm kernels have no model name: the brand is unknown.
        {"processor\t: 0\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x41\n", ""},
        {"model name\t:   \n", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.cpuinfo);
        EXPECT_EQ(processorBrandString(in), c.expected) << c.cpuinfo;
    }
}

} // namespace
} // namespace pravex::hostinfo
