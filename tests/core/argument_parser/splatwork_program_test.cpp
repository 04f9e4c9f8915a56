// The splatwork program as a user meets it: help, version and parse errors.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

struct Run {
    int status;
    std::string out;
};

Run run(const std::string& arguments) {
    const std::string command = std::string("cd \"$(mktemp -d)\" && VNH_HOME=\"$PWD/home\" \"") + SPLATWORK_PATH +
                                "\" " + arguments + " 2>/dev/null";
    Run result{-1, {}};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    std::array<char, 4096> buffer{};
    std::size_t read = 0;
    while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        result.out.append(buffer.data(), read);
    }
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(SplatworkProgram, HelpGoesToStandardOutputAndExitsZero) {
    const auto result = run("-h");
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("Maximum number of training iterations (default: 30000)"), std::string::npos);
    EXPECT_NE(result.out.find("Q9 GT-DEPTH POINT SEEDING:"), std::string::npos);
}

TEST(SplatworkProgram, VersionExitsZero) {
    const auto result = run("--version");
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(result.out.empty());
}

TEST(SplatworkProgram, ParseErrorsExitOne) {
    EXPECT_EQ(run("--no-such-option").status, 1);
    EXPECT_EQ(run("-d data").status, 1);
    EXPECT_EQ(run("plugin").status, 1);
}

TEST(SplatworkProgram, SubcommandHelpIsPrinted) {
    const auto result = run("convert --help");
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("Convert splat files between formats"), std::string::npos);
}

} // namespace
