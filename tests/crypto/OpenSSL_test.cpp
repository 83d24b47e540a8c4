// Library set-up, error texts, random numbers and the memory callbacks.
#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <set>
#include <string>

#include "crypto/OpenSSL.h"
#include "lang/Exception.h"

namespace {

// Sets the library up before any test touches it, as the main program does.
class OpenSslEnvironment : public ::testing::Environment {
public:
    void SetUp() override { OpenSSL::initialize(); }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new OpenSslEnvironment);

}  // namespace

TEST(OpenSSL, InitializeTwiceAndMemoryRouting)
{
    OpenSSL::initialize();
    OpenSSL::initialize();
    // Nothing used the library before the first initialize in this program.
    EXPECT_TRUE(OpenSSL::usesMemoryHeap());
    void* block = OPENSSL_malloc(100);
    ASSERT_NE(block, nullptr);
    block = OPENSSL_realloc(block, 5000);
    ASSERT_NE(block, nullptr);
    OPENSSL_free(block);
}

TEST(OpenSSL, MemoryCallbacks)
{
    void* block = opensslMalloc(0, __FILE__, __LINE__);
    EXPECT_NE(block, nullptr);
    block = opensslRealloc(block, 300, __FILE__, __LINE__);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(opensslRealloc(block, 0, __FILE__, __LINE__), nullptr);   // frees
    block = opensslRealloc(nullptr, 20, __FILE__, __LINE__);
    EXPECT_NE(block, nullptr);
    opensslFree(block, __FILE__, __LINE__);
    opensslFree(nullptr, __FILE__, __LINE__);
    // Exhaustion is a null pointer for the library, not an exception.
    EXPECT_EQ(opensslMalloc(static_cast<size_t>(-1), __FILE__, __LINE__), nullptr);
}

TEST(OpenSSL, GetErrorsJoinsLinesAndEmptiesQueue)
{
    ERR_clear_error();
    EXPECT_STREQ(OpenSSL::getErrors().c_str(), "");

    ERR_raise_data(ERR_LIB_USER, ERR_R_PASSED_NULL_PARAMETER, "first");
    ERR_raise_data(ERR_LIB_USER, ERR_R_INTERNAL_ERROR, "second\r");
    std::string text = OpenSSL::getErrors().c_str();
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    size_t semicolons = 0;
    for (char c : text)
        semicolons += c == ';';
    EXPECT_EQ(semicolons, 2u) << text;
    size_t first = text.find(":first;");
    size_t second = text.find(":second;");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, second);
    EXPECT_EQ(text.back(), ';');

    EXPECT_STREQ(OpenSSL::getErrors().c_str(), "");
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(OpenSSL, RandomValuesVary)
{
    std::set<uint32_t> seen;
    for (int i = 0; i < 16; i++)
        seen.insert(OpenSSL::random());
    EXPECT_GT(seen.size(), 12u);
}
