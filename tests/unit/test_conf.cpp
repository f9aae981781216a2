// Configuration: keyword lines, per-interface records and their lookups, level words, the
// peer allow-list.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "korvid_conf.h"
#include "korvid_main.h"
#include "syslogargs.h"

namespace
{

// Every test starts and ends with the configuration reset. The temporary files the test wrote are
// deleted afterwards.
class Conf : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // korvid_progname is the "korvid" prefix on every error line compared below.
        korvid_progname = const_cast<char *>("korvid");
        korvid_conf_reset();
    }
    void TearDown() override
    {
        korvid_conf_reset();
        for (const std::string &f : files_)
            unlink(f.c_str());
    }

    // Reads text as a configuration file; returns what went to standard error.
    std::string read(const std::string &text)
    {
        // mkstemp fills in the XXXXXX of this array, so path then names the file it created.
        char path[] = "/tmp/korvid-test-conf-XXXXXX";
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        files_.push_back(path);
        // Capturing around conf_readfile alone makes the returned text exactly what this file
        // printed.
        testing::internal::CaptureStderr();
        conf_readfile(path);
        return testing::internal::GetCapturedStderr();
    }

    // The second argument 0 looks a name up without creating a record. Tests that need records
    // pass 1 instead.
    static korvid_interface_conf *find(const char *name)
    {
        return korvid_interface_conf_lookup_by_name(name, 0);
    }

    std::vector<std::string> files_;
};

// A '#' starts a comment anywhere, even inside a path: "/var/run/a#b.pid" keeps "/var/run/a".
// Leading and trailing spaces, tabs and CRs are dropped, and whitespace-only lines are skipped.
// The argument keeps its inner spacing, as "fe80::1  x" shows.
TEST_F(Conf, LineSyntax)
{
    EXPECT_EQ(read("  mode server   # a comment\n"
                   "pidfile /var/run/a#b.pid\n"
                   "\t\r\n"
                   "# whole line\n"
                   "cp_address   fe80::1  x  \r\n"),
              "");
    EXPECT_EQ(korvid_mode, 1);
    EXPECT_EQ(conf_valid, CONF_VALID_MODE);
    EXPECT_STREQ(korvid_pidfile, "/var/run/a");
    EXPECT_STREQ(korvid_cp_address, "fe80::1  x");
}

TEST_F(Conf, KeywordErrors)
{
    // Keywords are case-sensitive: "Mode" is unknown. The unknown word is quoted in angle brackets
    // with its bytes as read. A missing or out-of-range argument gives the generic "returned an
    // error" line, sometimes after a specific message.
    struct {
        const char *line;
        const char *stderr_text;
    } cases[] = {
        {"Mode server\n", "korvid: <Mode> No such command.\n"},
        {"mode Server\n", "korvid: invalid mode Server. expecting server or client\n"
                          "korvid: Command mode returned an error\n"},
        {"mode\n", "korvid: Command mode returned an error\n"},
        {"cp_port 65536\n", "korvid: Command cp_port returned an error\n"},
        {"local_grace_time 0\n", "korvid: Command local_grace_time returned an error\n"},
        {"multiblade_grace_time\n", "korvid: Command multiblade_grace_time returned an error\n"},
        {"ignore_interface\n", "korvid: Command ignore_interface returned an error\n"},
        {"coloc\n", "korvid: Command coloc returned an error\n"},
        {"always_up\n", "korvid: Command always_up returned an error\n"},
        {"secondary_interface eth1\n",
         "korvid:conf_secondary_interface() error: use_secondary_interfaces option must be set\n"
         "korvid: Command secondary_interface returned an error\n"},
        {"pidfile\n", "korvid: Command pidfile returned an error\n"},
        {"blade_id\n", "korvid: Command blade_id returned an error\n"},
        {"peer_max_ports 0\n", "korvid: Command peer_max_ports returned an error\n"},
        {"max_ports 4294967296\n", "korvid: Command max_ports returned an error\n"},
        {"max_ports\n", "korvid: Command max_ports returned an error\n"},
        {"\x01\xff binary\n", "korvid: <\x01\xff> No such command.\n"},
    };
    // Nothing is reset between lines. The checks after the loop therefore show that no refused
    // line changed a setting, except local_grace_time, whose 0 is stored even though the line
    // fails.
    for (const auto &c : cases) {
        EXPECT_EQ(read(c.line), c.stderr_text) << c.line;
    }
    EXPECT_EQ(korvid_mode, 0);
    EXPECT_EQ(conf_valid, 0);
    EXPECT_EQ(korvid_cp_port, 0);
    EXPECT_EQ(korvid_local_grace_time, 0); // a zero is stored, and fails
    // 30, 4096 and 65536 are the values korvid_conf_reset leaves for these three settings.
    EXPECT_EQ(korvid_multiblade_grace_time, 30);
    EXPECT_EQ(korvid_peer_max_ports, 4096u);
    EXPECT_EQ(korvid_max_ports, 65536u);
}

// Numbers accept hex and octal prefixes: 0x1f90 is 8080 and 010 is 8. "12s" is read as 12, the
// trailing text ignored. blade_id 0x1ff (511) reads back as 255. max_ports takes 4294967295 but
// refuses 4294967296 (see KeywordErrors).
TEST_F(Conf, Numbers)
{
    EXPECT_EQ(read("cp_port 0x1f90\nlocal_grace_time 010\nmultiblade_grace_time 12s\n"
                   "blade_id 0x1ff\n"),
              "");
    EXPECT_EQ(korvid_cp_port, 8080);
    EXPECT_EQ(korvid_local_grace_time, 8);
    EXPECT_EQ(korvid_multiblade_grace_time, 12);
    EXPECT_EQ(korvid_blade_id, 255);
    EXPECT_EQ(read("peer_max_ports 0x10\nmax_ports 4294967295\n"), "");
    EXPECT_EQ(korvid_peer_max_ports, 16u);
    EXPECT_EQ(korvid_max_ports, 4294967295u);
    // Repeating the same blade_id prints nothing. A different one prints a warning on stderr and
    // the new value takes effect.
    EXPECT_EQ(read("blade_id 255\n"), "");
    EXPECT_EQ(read("blade_id 3\n"), "BELMOR: Warning, a different blade ID was already specified "
                                    "to 255. Using new value 3.\n");
    EXPECT_EQ(korvid_blade_id, 3);
}

// Unlike the numbers above, console_idle_timeout is parsed strictly. Only 0 to 2147483647 is
// accepted, in decimal or hex, with no suffix, sign or word. A refused line leaves the default
// 600.
TEST_F(Conf, ConsoleIdleTimeout)
{
    EXPECT_EQ(korvid_console_idle_timeout, 600u);
    struct {
        const char *line;
        unsigned want; // the setting after the line; 600 when refused
        bool ok;
    } cases[] = {
        {"console_idle_timeout 30\n", 30, true},
        {"console_idle_timeout 0\n", 0, true},
        {"console_idle_timeout 0x3c\n", 60, true},
        {"console_idle_timeout 2147483647\n", 2147483647u, true},
        // A typo must not turn the timeout off, as a lax number would.
        {"console_idle_timeout 2147483648\n", 600, false},
        {"console_idle_timeout 10m\n", 600, false},
        {"console_idle_timeout -5\n", 600, false},
        {"console_idle_timeout never\n", 600, false},
        {"console_idle_timeout\n", 600, false},
    };
    for (const auto &c : cases) {
        // The reset puts the setting back to 600 before each case, so want of 600 means the line
        // was refused.
        korvid_conf_reset();
        std::string err = read(c.line);
        EXPECT_EQ(korvid_console_idle_timeout, c.want) << c.line;
        if (c.ok) {
            EXPECT_EQ(err, "") << c.line;
            continue;
        }
        // Rebuilds the quoted argument: the text after the keyword, leading spaces dropped,
        // trailing newline removed. For the bare keyword line, "\n" becomes "", so the message
        // quotes "".
        std::string arg(c.line + strlen("console_idle_timeout"));
        arg = arg.substr(arg.find_first_not_of(' '));
        arg.pop_back();
        EXPECT_EQ(err, "korvid: console_idle_timeout: invalid number of seconds \"" + arg +
                           "\" (expecting 0 to 2147483647, 0 for none)\n"
                           "korvid: Command console_idle_timeout returned an error\n")
            << c.line;
    }
}

// An "interface" line selects a record, and the following per-interface keywords without a name
// apply to it. Keywords with a name address that record directly. always_up and always_promisc
// each add one bit to both flags and mask. The whole argument "eth0 eth1" becomes one record name.
TEST_F(Conf, PerInterfaceKeywords)
{
    EXPECT_EQ(read("interface eth*\n"
                   "ignore_interface\n"
                   "fpib eth0\n"
                   "always_up eth0\n"
                   "always_promisc eth0\n"
                   "always_allmulti\n"
                   "infrastructure eth9\n"
                   "fp_xmit eth9\n"
                   "local_cp eth9\n"
                   "fpib eth0 eth1\n"
                   "use_secondary_interfaces\n"
                   "interface eth5\n"
                   "secondary_interface eth6\n"
                   "coloc whatever\n"
                   "nomultiblade\n"),
              "");
    // eth3 has no record of its own and falls to the eth* pattern.
    korvid_interface_conf *pattern = find("eth3");
    ASSERT_NE(pattern, nullptr);
    EXPECT_STREQ(pattern->ifname, "eth*");
    EXPECT_TRUE(pattern->ignore);
    EXPECT_EQ(pattern->static_flags, 0x0200);
    EXPECT_EQ(pattern->static_flags_mask, 0x0200);

    // An exact record does not inherit from the pattern.
    korvid_interface_conf *eth0 = find("eth0");
    ASSERT_NE(eth0, pattern);
    EXPECT_FALSE(eth0->ignore);
    EXPECT_TRUE(eth0->fpib);
    EXPECT_EQ(eth0->static_flags, 0x0101);
    EXPECT_EQ(eth0->static_flags_mask, 0x0101);

    korvid_interface_conf *eth9 = find("eth9");
    EXPECT_TRUE(eth9->infrastructure && eth9->fp_xmit && eth9->local_cp);
    EXPECT_FALSE(eth9->fpib || eth9->ignore || eth9->coloc || eth9->nomultiblade);

    korvid_interface_conf *two = find("eth0 eth1");
    ASSERT_NE(two, nullptr);
    EXPECT_STREQ(two->ifname, "eth0 eth1");

    // secondary_interface names eth6, sets a mask bit and leaves the flag 0. Lookup by secondary
    // name finds the primary's record, and only by the secondary's exact name.
    korvid_interface_conf *eth5 = find("eth5");
    EXPECT_STREQ(eth5->secondary, "eth6");
    EXPECT_EQ(eth5->secondary_flags, 0);
    EXPECT_EQ(eth5->secondary_flags_mask, 0x0040);
    EXPECT_TRUE(eth5->coloc);
    EXPECT_EQ(korvid_interface_conf_secondary_lookup_by_name("eth6"), eth5);
    EXPECT_EQ(korvid_interface_conf_secondary_lookup_by_name("eth5"), nullptr);
    EXPECT_EQ(korvid_interface_conf_secondary_lookup_by_name("eth*"), nullptr);

    // The selection does not outlive its file.
    EXPECT_EQ(conf_current_ifname, nullptr);
    // After the file ends no interface is selected, so fpib and coloc without a name fail.
    EXPECT_EQ(read("fpib\ncoloc\n"), "korvid: Command fpib returned an error\n"
                                     "korvid: Command coloc returned an error\n");
}

// Calls accumulate bits in both words. The second call sets the 0x0100 mask bit with the flag
// clear, and the third sets the flag. The first call's 0x0001 survives both. A null name returns
// -1.
TEST_F(Conf, StaticFlagsKeepEarlierBits)
{
    ASSERT_EQ(conf_static_flags("eth0", 0x0001, 0x0001), 0);
    ASSERT_EQ(conf_static_flags("eth0", 0x0000, 0x0100), 0);
    ASSERT_EQ(conf_static_flags("eth0", 0x0100, 0x0100), 0);
    EXPECT_EQ(find("eth0")->static_flags, 0x0101);
    EXPECT_EQ(find("eth0")->static_flags_mask, 0x0101);
    EXPECT_EQ(conf_static_flags(nullptr, 1, 1), -1);
}

// Lookup prefers an exact name, then the longest pattern ending in '*' whose prefix matches; "*"
// matches everything, including "". A '*' inside a name is literal: "e*th" matches only itself,
// and "e*thx" falls to "*". "eth" matches "eth*", the star matching nothing.
TEST_F(Conf, NameLookup)
{
    for (const char *name : {"eth*", "*", "eth1*", "eth1", "e*th", "lo"})
        ASSERT_NE(korvid_interface_conf_lookup_by_name(name, 1), nullptr);
    struct {
        const char *name;
        const char *found; // null: no record
    } cases[] = {
        {"eth1", "eth1"}, {"eth12", "eth1*"}, {"eth2", "eth*"},   {"eth", "eth*"},
        {"et", "*"},      {"lo", "lo"},       {"lo0", "*"},       {"", "*"},
        {"e*th", "e*th"}, {"e*thx", "*"},     {"eth1*", "eth1*"}, {"eth*", "eth*"},
    };
    for (const auto &c : cases) {
        korvid_interface_conf *conf = find(c.name);
        ASSERT_NE(conf, nullptr) << c.name;
        EXPECT_STREQ(conf->ifname, c.found) << c.name;
    }

    // With create, a pattern is never returned: a new exact record is made at the head.
    korvid_interface_conf *fresh = korvid_interface_conf_lookup_by_name("eth7", 1);
    EXPECT_STREQ(fresh->ifname, "eth7");
    // The new exact record sits at the head of the list. A second create returns that same record
    // rather than a duplicate.
    EXPECT_EQ(SLIST_FIRST(&korvid_interface_conf_list), fresh);
    EXPECT_EQ(korvid_interface_conf_lookup_by_name("eth7", 1), fresh);
}

TEST_F(Conf, LongestPatternWinsWhateverItsAge)
{
    // The longer pattern older than the shorter one, the reverse of NameLookup.
    korvid_interface_conf *longer = korvid_interface_conf_lookup_by_name("eth1*", 1);
    korvid_interface_conf *shorter = korvid_interface_conf_lookup_by_name("eth*", 1);
    EXPECT_EQ(find("eth12"), longer);
    EXPECT_EQ(find("eth2"), shorter);
    // No "*" record exists here, so "lo" matches nothing.
    EXPECT_EQ(find("lo"), nullptr);
}

// The allow-list starts empty. An entry is an IPv4 or IPv6 address with an optional decimal prefix
// length up to 32 or 128. Host names, bad prefixes and short IPv4 forms are refused with a message
// on stderr.
TEST_F(Conf, PeerAllow)
{
    EXPECT_TRUE(korvid_conf_peer_allow_empty());
    struct {
        const char *arg;
        bool ok;
    } lines[] = {
        {"127.0.0.1", true},     {"10.1.0.0/16", true},  {"2001:db8::/32", true},
        {"::1", true},           {"10.0.0.0/33", false}, {"::/129", false},
        {"host.example", false}, {"10.0.0.1/", false},   {"10.0.0.1/1a", false},
        {"10.0.0.1/-1", false},  {"1.2.3", false},       {"10.0.0.1/0008", false},
    };
    for (const auto &l : lines) {
        std::string buf = l.arg;
        testing::internal::CaptureStderr();
        // A writable copy, since conf_peer_allow takes a non-const char pointer.
        EXPECT_EQ(conf_peer_allow(buf.data()), l.ok ? 0 : -1) << l.arg;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.empty(), l.ok) << l.arg;
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(conf_peer_allow(nullptr), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    // The refused entries did not prevent the accepted ones from filling the list.
    EXPECT_FALSE(korvid_conf_peer_allow_empty());

    struct {
        const char *addr; // as the IPv6 listening socket reports it
        bool allowed;
    } peers[] = {
        {"::ffff:127.0.0.1", true},
        {"::ffff:127.0.0.2", false},
        {"::ffff:10.1.200.3", true},
        {"::ffff:10.2.0.1", false},
        {"2001:db8:ffff::1", true},
        {"2001:db9::1", false},
        {"::1", true},
        {"::2", false},
    };
    for (const auto &p : peers) {
        in6_addr a;
        ASSERT_EQ(inet_pton(AF_INET6, p.addr, &a), 1) << p.addr;
        EXPECT_EQ(korvid_conf_peer_allowed(&a), p.allowed) << p.addr;
    }
}

// A /0 IPv4 entry admits every IPv4-mapped peer, and nothing else.
TEST_F(Conf, PeerAllowZeroPrefixAllowsEverything)
{
    std::string any = "0.0.0.0/0";
    ASSERT_EQ(conf_peer_allow(any.data()), 0);
    in6_addr a;
    inet_pton(AF_INET6, "::ffff:192.0.2.7", &a);
    EXPECT_TRUE(korvid_conf_peer_allowed(&a));
    inet_pton(AF_INET6, "2001:db8::1", &a);
    EXPECT_FALSE(korvid_conf_peer_allowed(&a)); // an IPv4 prefix covers IPv4 peers only
}

// Names are matched case-insensitively as whole words from a fixed set of synonyms. "debugging",
// "war" and other prefixes or longer words, the empty string and null all give -1.
TEST(SyslogArgs, NameToLevel)
{
    struct {
        const char *word;
        int level;
    } cases[] = {
        {"debug", 7},          {"DEBUG", 7},  {"debugging", -1}, {"info", 6},    {"Info", 6},
        {"informational", -1}, {"notice", 5}, {"warn", 4},       {"WARNING", 4}, {"warnx", 4},
        {"war", -1},           {"err", 3},    {"error", 3},      {"er", -1},     {"crit", 2},
        {"critical", 2},       {"cri", -1},   {"alert", 1},      {"alerts", -1}, {"emerg", 0},
        {"emergency", 0},      {"emer", -1},  {"", -1},          {"loud", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(syslog_name2level(c.word), c.level) << c.word;
    EXPECT_EQ(syslog_name2level(nullptr), -1);
}

// Each level maps to its long name, and anything outside 0 to 7 gives "invalid".
TEST(SyslogArgs, LevelToName)
{
    const char *names[] = {"emergency", "alert",  "critical", "error",
                           "warning",   "notice", "info",     "debug"};
    for (int level = 0; level < 8; level++)
        EXPECT_STREQ(syslog_level2name(level), names[level]);
    for (int level : {-1, 8, 12, 1 << 30})
        EXPECT_STREQ(syslog_level2name(level), "invalid");
}

// The text before the first '=' or ':' must be a prefix of the key, so "", "i" and "ifd_log" match
// but "ifd_loglevels" does not. A missing separator also gives -1. After it comes a level name or
// leading digits with no upper bound: "12" gives 12, "3x" gives 3. Empty, negative and too-large
// values give -2.
TEST(SyslogArgs, ArgToLevel)
{
    // -1: not about ifd_loglevel (ignored silently); -2: invalid level text.
    struct {
        const char *arg;
        int result;
    } cases[] = {
        {"ifd_loglevel=warning", 4},
        {"ifd_log:4", 4},
        {"=4", 4},
        {"i=0", 0},
        {":7", 7},
        {"ifd_loglevel=12", 12},
        {"ifd_loglevel=3x", 3},
        {"loglevel=4", -1},
        {"ifd_loglevels=4", -1},
        {"ifd_loglevel", -1},
        {"", -1},
        {"ifd_loglevel=loud", -2},
        {"ifd_loglevel=-1", -2},
        {"ifd_loglevel=", -2},
        {"ifd_loglevel=4294967295", -2},
    };
    for (const auto &c : cases)
        EXPECT_EQ(syslog_arg2level(c.arg, "ifd_loglevel"), c.result) << c.arg;
}

} // namespace
