// A fresh, empty folder for one test, removed again (without following links) when the helper goes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace zfg_test {

// The folder lies in the test's working folder, which is inside the build tree (a disk file system, where
// unbuffered writes normally work), and is named after the current test and the process, so that tests
// that ctest runs at the same time never share one. On POSIX the path is absolute, ready to hand to another
// program; on Windows it stays relative, which keeps paths under the system's length limit.
class TempFolder {
  public:
    // Stem names the folder; empty: the current test's suite and name.
    explicit TempFolder(std::string stem = {}) {
        if (stem.empty()) stem = CurrentTestName();
#ifdef _WIN32
        const long pid = static_cast<long>(::_getpid());
#else
        const long pid = static_cast<long>(::getpid());
#endif
        std::filesystem::path path = std::filesystem::path("tmp-" + stem + "-" + std::to_string(pid));
#ifndef _WIN32
        path = std::filesystem::absolute(path);
#endif
        m_Path = path.string();
        std::error_code error;
        std::filesystem::remove_all(m_Path, error);
        std::filesystem::create_directories(m_Path, error);
        EXPECT_FALSE(error) << m_Path << ": " << error.message();
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_Path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return m_Path; }
    // The path of name inside the folder.
    std::string operator/(const std::string& name) const {
        return (std::filesystem::path(m_Path) / name).string();
    }

    // "Suite.Name" of the running test, with characters a file name cannot hold replaced; "test" outside one.
    static std::string CurrentTestName() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        if (info == nullptr) return "test";
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (char& c : name)
            if (c == '/' || c == '\\' || c == ':') c = '_';
        return name;
    }

  private:
    std::string m_Path;
};

}  // namespace zfg_test
