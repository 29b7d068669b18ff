// The token file as the service reads it, the Authorization header check, and
// the masking of secrets in log lines and errors.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "service/Config.h"
#include "service/Redact.h"
#include "service/Token.h"

namespace ostrel::service {
namespace {

class TokenFile : public ::testing::Test {
protected:
    std::string write(const std::string& bytes, mode_t mode = 0600) {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
        chmod(path_.c_str(), mode);
        return path_.string();
    }
    std::string errorOf(const std::string& path) {
        try {
            loadToken(path);
            return {};
        } catch (const ConfigError& e) {
            return e.what();
        }
    }
    void TearDown() override { std::filesystem::remove_all(path_); }
    std::filesystem::path path_ =
        std::filesystem::temp_directory_path() / ("ostreld-token-" + std::to_string(getpid()));
};

TEST_F(TokenFile, TheFirstLineWithoutByteOrderMarkBlanksOrCarriageReturn) {
    EXPECT_EQ(loadToken(write("\xEF\xBB\xBFsecret-token-1\r\n")).value, "secret-token-1");
    EXPECT_EQ(loadToken(write("  secret-token-2 \t\r\nsecond line\n")).value, "secret-token-2");
    EXPECT_EQ(loadToken(write("secret-token-3")).value, "secret-token-3");
    EXPECT_EQ(loadToken(write("secret token 4\n")).value, "secret token 4");
    EXPECT_TRUE(loadToken(write("secret-token-5\n", 0600)).warning.empty());
    EXPECT_TRUE(loadToken(write("secret-token-5\n", 0400)).warning.empty());
}

TEST_F(TokenFile, MissingEmptyShortOrOddFilesAreRefusedNamingTheKey) {
    std::string e = errorOf(path_.string());
    EXPECT_NE(e.find(path_.string() + ":0: token_file: cannot be read"), std::string::npos) << e;
    e = errorOf(write(""));
    EXPECT_NE(e.find(":1: token_file: the file is empty"), std::string::npos) << e;
    for (const char* bytes : {"\n", " \r\n", "\xEF\xBB\xBF\r\n", "short\n",
                              "\xEF\xBB\xBF"
                              "1234567\n"}) {
        e = errorOf(write(bytes));
        EXPECT_NE(e.find("token_file: the token must have 8 characters or more"), std::string::npos) << e;
    }
    e = errorOf(write(std::string("secret\0token", 12)));
    EXPECT_NE(e.find("token_file: the token holds a control character"), std::string::npos) << e;
    e = errorOf(write(std::string(70'000, 'a')));
    EXPECT_NE(e.find("token_file: the file is too long"), std::string::npos) << e;
    std::filesystem::remove(path_);
    std::filesystem::create_directory(path_);
    e = errorOf(path_.string());
    EXPECT_NE(e.find("token_file: cannot be read"), std::string::npos) << e;
}

TEST_F(TokenFile, OpenToGroupOrOthersIsAWarningNotARefusal) {
    for (mode_t mode : {0640, 0604, 0644}) {
        const Token t = loadToken(write("secret-token-1\n", mode));
        EXPECT_EQ(t.value, "secret-token-1");
        EXPECT_NE(t.warning.find("token_file: readable by group or others"), std::string::npos) << t.warning;
    }
    EXPECT_NE(loadToken(write("secret-token-1\n", 0644)).warning.find("mode 0644"), std::string::npos);
}

TEST(Bearer, SchemeInAnyCaseThenTheExactToken) {
    const std::string token = "test-token-0123456789";
    for (const char* ok :
         {"Bearer test-token-0123456789", "bearer test-token-0123456789", "BEARER test-token-0123456789",
          "bEaReR   test-token-0123456789", " Bearer test-token-0123456789 ", "Bearer\ttest-token-0123456789"})
        EXPECT_TRUE(bearerMatches(ok, token)) << ok;
    for (const char* bad :
         {"", "Bearer", "Bearer ", "Bearertest-token-0123456789", "Basic test-token-0123456789",
          "Bearerx test-token-0123456789", "Bearer test-token-012345678", "Bearer test-token-01234567890",
          "Bearer Test-token-0123456789", "Bearer test-token-0123456789test-token-0123456789", "test-token-0123456789",
          "Bearer test-token 0123456789", "Bearer \xEF\xBB\xBFtest-token-0123456789"})
        EXPECT_FALSE(bearerMatches(bad, token)) << bad;
    EXPECT_FALSE(bearerMatches("Bearer ", ""));
    EXPECT_FALSE(bearerMatches("Bearer x", ""));
}

TEST(Redact, PasswordsInUrlsAndKeywordStringsAreMasked) {
    const std::pair<const char*, const char*> cases[] = {
        {"store postgresql://ostrel:S3cretPW@db.example:5432/site, listening",
         "store postgresql://ostrel:***@db.example:5432/site, listening"},
        {"postgres://u:p@ss:w0rd@h/db", "postgres://u:***@h/db"},
        {"mqtts://user:pw@broker", "mqtts://user:***@broker"},
        {"cannot connect to postgresql://ostrel@h/site?sslmode=require&password=S3cret&x=1: refused",
         "cannot connect to postgresql://ostrel@h/site?sslmode=require&password=***&x=1: refused"},
        {"postgresql://h/site?PASSWORD=S3cret", "postgresql://h/site?PASSWORD=***"},
        {"host=db port=5432 password=S3cret user=ostrel", "host=db port=5432 password=*** user=ostrel"},
        {"host=db password = 'a b\\' c' user=ostrel", "host=db password = '***' user=ostrel"},
        {"sslpassword=KeyPass dbname=x", "sslpassword=*** dbname=x"},
        {"a://u:one@h b://v:two@k", "a://u:***@h b://v:***@k"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(redact(in), out) << in;
        EXPECT_EQ(redact(out), out) << "masked twice: " << out;  // an error logged again keeps its text
    }
    // Nothing else is touched.
    for (const char* same :
         {"postgresql://ostrel@db.example/site", "mqtt://127.0.0.1:1883", "mail ops@example.com: http://host:80/a@b",
          "the password must be set", "service.store: must start with sqlite: or postgresql://", "password="})
        EXPECT_EQ(redact(same), same);
}

TEST(Redact, RegisteredSecretsAreMaskedWhereverTheyAppear) {
    registerSecret("redact-test-token-XYZ");
    registerSecret("redact-test");
    registerSecret("abc");  // too short to search for
    EXPECT_EQ(redact("token redact-test-token-XYZ sent twice: redact-test-token-XYZ"), "token *** sent twice: ***");
    EXPECT_EQ(redact("a redact-test here"), "a *** here");
    EXPECT_EQ(redact("abc"), "abc");

    const auto found = passwordsIn("postgresql://u:p%40ss@h/db?password=x%2Fy&sslmode=require");
    EXPECT_EQ(found, (std::vector<std::string>{"p%40ss", "p@ss", "x%2Fy", "x/y"}));
    EXPECT_TRUE(passwordsIn("sqlite:/var/lib/ostrel/ostrel.db").empty());
    EXPECT_TRUE(passwordsIn("postgresql://ostrel@db/site").empty());
}

}  // namespace
}  // namespace ostrel::service
