// Shared libraries loaded at run time: by path, symbols present and absent, and a library that is not there.
#include "platform/shared_library.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using I16 = short;

TEST(SharedLibrary, LoadsByPathAndFindsOnlyExportedSymbols) {
    platform::Status error;
    auto library = platform::SharedLibrary::load(ZFG_TEST_LIBRARY, &error);
    ASSERT_NE(library, nullptr) << error.text();
    EXPECT_TRUE(error.ok());
    // The stub library exports Register_Card (failing with -5) and lacks DI_ContStatus.
    auto* registerCard =
        reinterpret_cast<I16 (*)(unsigned short, unsigned short)>(library->symbol("Register_Card"));
    ASSERT_NE(registerCard, nullptr);
    EXPECT_EQ(registerCard(15, 0), -5);
    EXPECT_EQ(library->symbol("DI_ContStatus"), nullptr);
    EXPECT_NE(library->symbol("DI_ContStatus_Missing"), nullptr);
    EXPECT_EQ(library->symbol(nullptr), nullptr);
}

TEST(SharedLibrary, MissingLibraryGivesNullAndTheSystemsReason) {
    const char* names[] = {"/nonexistent/folder/libnothing.so", "libzfg_no_such_library.so", ""};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        platform::Status error;
        EXPECT_EQ(platform::SharedLibrary::load(name, &error), nullptr);
        EXPECT_FALSE(error.ok());
        EXPECT_FALSE(error.text().empty());
        if (name[0] != '\0') {
            EXPECT_NE(error.text().find(name), std::string::npos) << error.text();
        }
        EXPECT_EQ(platform::SharedLibrary::load(name, nullptr), nullptr) << "error may be null";
    }
}

}  // namespace
