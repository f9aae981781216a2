// The peer key file: its lines, the file checks that the parse cannot see, the lookup of the
// line that covers an address, and the forms in which the kernel takes a key.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "korvid_keyfile.h"

namespace
{

// Every key of these tests holds this, so that a message quoting one is found.
const std::string SECRET = "Zq7";
const std::string KEY80 = SECRET + std::string(77, 'k');

std::vector<std::string> parse(const std::string &text, korvid_keyset *keys = nullptr)
{
    return korvid_keyfile_parse("/etc/k", text.data(), text.size(), keys);
}

in6_addr addr(const char *text)
{
    korvid_prefix p;
    EXPECT_TRUE(korvid_prefix_parse(text, &p)) << text;
    return p.prefix_addr;
}

std::string key_of(const korvid_key &k)
{
    return std::string(reinterpret_cast<const char *>(k.key_secret), k.key_size);
}

TEST(KeyFile, GoodLines)
{
    korvid_keyset keys;
    const std::string text = "# blades of the backplane\n"
                             "\n"
                             "10.1.0.2 " +
                             SECRET +
                             "a\n"
                             "  10.1.0.0/24\t" +
                             SECRET +
                             "#b   # a comment\r\n"
                             "2001:db8::/32 " +
                             KEY80 +
                             "\n"
                             "::ffff:10.2.0.1 " +
                             SECRET + "c"; // no final newline
    ASSERT_EQ(parse(text, &keys), std::vector<std::string>{});
    ASSERT_EQ(keys.size(), 4u);
    struct {
        unsigned line;
        unsigned len;
        std::string key;
        bool v4;
    } want[] = {
        {3, 128, SECRET + "a", true},
        {4, 120, SECRET + "#b", true}, // a "#" inside a key is the key's
        {5, 32, KEY80, false},
        {6, 128, SECRET + "c", true}, // a mapped address is an IPv4 line
    };
    const korvid_key *k = keys.begin();
    for (const auto &w : want) {
        EXPECT_EQ(k->key_line, w.line);
        EXPECT_EQ(k->key_prefix.prefix_len, w.len) << w.line;
        EXPECT_EQ(key_of(*k), w.key) << w.line;
        EXPECT_EQ(korvid_prefix_is_v4(k->key_prefix), w.v4) << w.line;
        k++;
    }
}

TEST(KeyFile, BadLinesAreNamedByNumberWithoutTheKey)
{
    using namespace std::string_literals;
    const std::string nul = "10.0.0.1\0x "s + SECRET;
    const std::string nul_key = "10.0.0.1 " + SECRET + "\0x"s;
    struct {
        std::string line;
        const char *message;
    } cases[] = {
        {"10.0.0.1", "expecting ADDRESS[/PREFIXLEN] KEY: no key after the address"},
        {"10.0.0.1   # " + SECRET, "expecting ADDRESS[/PREFIXLEN] KEY: no key after the address"},
        {"10.0.0.1 " + SECRET + " x" + SECRET,
         "expecting ADDRESS[/PREFIXLEN] KEY: more words than an address and a key"},
        // A key written first must not come back as the "address" in the message.
        {SECRET + " 10.0.0.1", "invalid address (expecting a numeric IPv4 or IPv6 address, "
                               "optionally followed by /PREFIXLEN)"},
        {"10.0.0.300 " + SECRET, nullptr},
        {"10.0.0.0/33 " + SECRET, nullptr},
        {"2001:db8::/129 " + SECRET, nullptr},
        {"10.0.0.0/ " + SECRET, nullptr},
        {"fe80::1%eth0 " + SECRET, nullptr},
        {nul, nullptr},
        {"10.0.0.1 " + KEY80 + "k", "key longer than 80 characters"},
        {"10.0.0.1 " + SECRET + "\x7f", "key holds a character that is not printable ASCII"},
        {"10.0.0.1 " + SECRET + "\xc3\xa9", "key holds a character that is not printable ASCII"},
        {nul_key, "key holds a character that is not printable ASCII"},
    };
    const char *invalid = cases[3].message;
    for (const auto &c : cases) {
        korvid_keyset keys;
        // The bad line between two good ones: only it is reported, the others are kept.
        const auto problems =
            parse("10.9.0.1 " + SECRET + "1\n" + c.line + "\n10.9.0.2 " + SECRET + "2\n", &keys);
        const std::string want =
            std::string("/etc/k:2: ") + (c.message != nullptr ? c.message : invalid);
        EXPECT_EQ(problems, std::vector<std::string>{want}) << c.line;
        EXPECT_EQ(keys.size(), 2u) << c.line;
        for (const std::string &p : problems)
            EXPECT_EQ(p.find(SECRET), std::string::npos) << p;
    }
}

TEST(KeyFile, WholeFileProblems)
{
    EXPECT_EQ(parse(""),
              std::vector<std::string>{"/etc/k: no key (expecting lines ADDRESS[/PREFIXLEN] KEY)"});
    EXPECT_EQ(parse("# nothing yet\n\n  \n"),
              std::vector<std::string>{"/etc/k: no key (expecting lines ADDRESS[/PREFIXLEN] KEY)"});
    // The kernel would keep one key per prefix silently: a second line for it is an error.
    korvid_keyset keys;
    EXPECT_EQ(parse("10.0.0.0/8 a\n::1 b\n10.9.9.9/8 c\n", &keys),
              std::vector<std::string>{"/etc/k:3: the same address and prefix as line 1"});
    EXPECT_EQ(keys.size(), 2u);
}

TEST(KeyFile, LookupTakesTheLongestPrefixOfTheSameFamily)
{
    korvid_keyset keys;
    ASSERT_TRUE(
        parse("10.0.0.0/8 wide\n10.1.0.0/16 narrow\n::/0 v6any\n2001:db8::1 one\n", &keys).empty());
    struct {
        const char *addr;
        const char *key; // nullptr: no line covers it
    } cases[] = {
        {"10.1.2.3", "narrow"},   {"10.2.0.1", "wide"},
        {"11.0.0.1", nullptr},  // an IPv6 line, even ::/0, never covers an IPv4 client:
        {"2001:db8::1", "one"}, // the kernel has no key for it
        {"2001:db8::2", "v6any"},
    };
    for (const auto &c : cases) {
        const korvid_key *k = keys.lookup(addr(c.addr));
        if (c.key == nullptr) {
            EXPECT_EQ(k, nullptr) << c.addr;
        } else {
            ASSERT_NE(k, nullptr) << c.addr;
            EXPECT_EQ(key_of(*k), c.key) << c.addr;
        }
    }
    // The server keeps the prefixes for its accept check, not the keys.
    keys.forget_keys();
    const korvid_key *k = keys.lookup(addr("10.1.0.9"));
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->key_size, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(k->key_secret), KORVID_KEY_MAX),
              std::string(KORVID_KEY_MAX, '\0'));
}

// ---- files ---------------------------------------------------------------------------------

class KeyFileOnDisk : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/korvid-test-keys-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/keys";
    }
    void TearDown() override
    {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    void write_file(const std::string &text, mode_t mode)
    {
        FILE *f = fopen(path_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        ASSERT_EQ(chmod(path_.c_str(), mode), 0);
    }

    std::string dir_;
    std::string path_;
};

TEST_F(KeyFileOnDisk, ReadsAGoodFileAndChecksTheClientsServer)
{
    write_file("10.0.0.0/24 " + SECRET + "\n", 0400);
    korvid_keyset keys;
    EXPECT_TRUE(korvid_keyfile_read(path_.c_str(), &keys).empty());
    EXPECT_EQ(keys.size(), 1u);
    EXPECT_TRUE(korvid_keyfile_check(path_.c_str(), "10.0.0.7").empty());
    EXPECT_TRUE(korvid_keyfile_check(path_.c_str(), nullptr).empty());
    EXPECT_EQ(korvid_keyfile_check(path_.c_str(), "::1"),
              std::vector<std::string>{path_ + ": no line covers cp_address ::1"});
}

TEST_F(KeyFileOnDisk, FifoAndOversizedFileAreRefusedWithoutReading)
{
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    EXPECT_EQ(korvid_keyfile_read(path_.c_str(), nullptr),
              std::vector<std::string>{path_ + ": is not a regular file"});
    unlink(path_.c_str());

    write_file(std::string(KORVID_KEYFILE_MAX + 1, '#'), 0600);
    EXPECT_EQ(korvid_keyfile_read(path_.c_str(), nullptr),
              std::vector<std::string>{path_ + ": larger than 65536 bytes"});
}

// ---- the kernel's forms --------------------------------------------------------------------

TEST(KeyFile, KernelTakesEveryLineOnAnIpv6Socket)
{
    korvid_keyset keys;
    ASSERT_TRUE(
        parse("10.0.0.1 a\n10.0.0.0/8 b\n0.0.0.0/0 c\n::1 d\n2001:db8::/32 e\n::/0 f\n", &keys)
            .empty());
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    for (const korvid_key &k : keys)
        EXPECT_EQ(korvid_keyfile_install(fd, k, nullptr), 0)
            << "line " << k.key_line << ": " << strerror(errno);
    // A client: the key of its line for the server's one address, IPv4 or IPv6.
    for (const char *server : {"10.0.0.1", "2001:db8::9"}) {
        const in6_addr a = addr(server);
        const korvid_key *k = keys.lookup(a);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(korvid_keyfile_install(fd, *k, &a), 0) << server << ": " << strerror(errno);
    }
    close(fd);
}

} // namespace
