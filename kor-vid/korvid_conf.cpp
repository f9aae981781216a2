/*
 * Reads the daemon's command line and configuration file into global settings. conf_readargs walks
 * the options twice: first only to count -n, so that problems of an earlier -c already carry their
 * place, then for real. In that pass -c sends each non-blank file line through execute_line to its
 * handler in the commands table. While a line or option runs, where holds its place. A keyword
 * that succeeds is recorded in sources, and conf_error and conf_warning count each problem,
 * prefixed with its place under -n. korvid_conf_reset returns every global to its start value.
 */
#include "korvid_conf.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdarg>
#include <getopt.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "korvid_linkattr.h"
#include "korvid_main.h"
#include "korvid_peer.h"
#include "korvid_prefix.h"
#include "korvid_protocol.h"
#include "korvid_version.h"
#include "korvid_view.h"
#include "libconsole.h"
#include "syslogargs.h"

namespace
{
// set_string and korvid_conf_reset compare korvid_pidfile with this array's address to know the
// default must not be freed.
char default_pidfile[] = "/var/run/korvid.pid";
}

// Highest syslog level sent, set by -D ifd_loglevel=level; korvid_conf_reset puts back 7.
int ifd_loglevel = 7;
int korvid_verbose;
int korvid_force;
int korvid_foreground;
int korvid_console;
int korvid_mode;
// Seconds, 30 unless local_grace_time or multiblade_grace_time give another nonzero value.
int korvid_local_grace_time = 30;
int korvid_multiblade_grace_time = 30;
uint32_t korvid_peer_max_ports = 4096;
uint32_t korvid_max_ports = 65536;
int korvid_use_secondary_interfaces;
unsigned korvid_console_idle_timeout = KORVID_CONSOLE_IDLE_TIMEOUT;
char *korvid_pidfile = default_pidfile;
char *korvid_cp_address;
char *korvid_peer_key_file;
uint16_t korvid_cp_port;
uint8_t korvid_blade_id;
// Holds CONF_VALID_MODE and CONF_VALID_BLADE_ID once mode and blade_id succeed; conf_readargs
// reports each one missing after all input.
uint8_t conf_valid;
struct sinterface_conf korvid_interface_conf_list =
    SLIST_HEAD_INITIALIZER(korvid_interface_conf_list);
// Name from the last interface keyword; per-interface keywords with no argument act on it.
// conf_readfile clears it at the end of each file.
char *conf_current_ifname;
// Count of -n from the first getopt pass: 0 for a normal run, 1 for a check, 2 or more to let
// warnings fail too.
int korvid_check;

namespace
{

// ---- where a setting comes from, and the problems found --------------------------------------

std::string where; // "FILE:LINE", "option -X", or empty between the two
// Keyword to the place of its last successful setting; a later setting overwrites, e.g. pidfile in
// a file then -p gives "option -p".
std::map<std::string, std::string> sources;
// Read by korvid_check_finish through conf_errors and conf_warnings; only korvid_conf_reset zeroes
// them.
int errors, warnings;

// Every problem is counted; the place prefix is printed only under -n and when a place is known,
// so a normal run prints the message alone.
void report(int *count, const char *fmt, va_list ap)
{
    (*count)++;
    if (korvid_check && !where.empty())
        fprintf(stderr, "%s: ", where.c_str());
    vfprintf(stderr, fmt, ap);
}

void note_source(const char *keyword)
{
    sources[keyword] = where;
}

std::string option_place(int opt)
{
    // e.g. 'p' gives "option -p".
    return std::string("option -") + static_cast<char>(opt);
}

const char *progname()
{
    return korvid_progname != nullptr ? korvid_progname : "korvid";
}

// A string setting given again gets a new copy; the default is static and never freed.
int set_string(char **setting, const char *arg, const char *fallback)
{
    // The copy is made first, so a failed strdup returns -1 with the old value untouched.
    char *copy = strdup(arg);
    if (copy == nullptr)
        return -1;
    // For cp_address and peer_key_file the fallback is null, and freeing null does nothing.
    if (*setting != fallback)
        free(*setting);
    *setting = copy;
    return 0;
}

// ---- peer allow-list ---------------------------------------------------------------------

std::vector<korvid_prefix> peer_allow_list;
// One entry per successful peer_allow, in step with peer_allow_list.
std::vector<std::string> peer_allow_texts; // as written, for the configuration view

// ---- per-interface keywords ----------------------------------------------------------------

const char *target_name(const char *arg)
{
    // An explicit argument wins, else the current interface; null when neither exists, which the
    // callers treat as a failure.
    return arg != nullptr ? arg : conf_current_ifname;
}

// infrastructure, fp_xmit, local_cp, fpib: find or create the target's record and set a bit.
int conf_set_bit(const char *fn, char *arg, void (*set)(korvid_interface_conf *))
{
    const char *name = target_name(arg);
    if (name == nullptr)
        return -1;
    // With create set, an exact-name record is returned or made; a matching wildcard pattern is
    // never returned here.
    korvid_interface_conf *conf = korvid_interface_conf_lookup_by_name(name, 1);
    if (conf == nullptr) {
        conf_error("%s: not enough memory\n", fn);
        return -1;
    }
    set(conf);
    return 0;
}

// An unsigned number in base 0 with trailing characters ignored; null is a failure.
int conf_number(const char *arg, unsigned long *value)
{
    if (arg == nullptr)
        return -1;
    // Base 0: "0x10" is 16 and "010" is 8.
    char *end;
    *value = strtoul(arg, &end, 0);
    // Taken as the number before them, as always; a check says so ("30s" is 30).
    if (korvid_check && *end != '\0')
        conf_warning("%s: %s: trailing characters ignored, taken as %lu\n", progname(), arg,
                     *value);
    return 0;
}

} // namespace

void conf_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    report(&errors, fmt, ap);
    va_end(ap);
}

void conf_warning(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    report(&warnings, fmt, ap);
    va_end(ap);
}

void conf_problem_at(bool warning, const char *place, const char *fmt, ...)
{
    // The place is swapped in only for this report and restored, so the line being read keeps its
    // own place; a null place prints no prefix.
    std::string saved = where;
    where = place != nullptr ? place : "";
    va_list ap;
    va_start(ap, fmt);
    report(warning ? &warnings : &errors, fmt, ap);
    va_end(ap);
    where = saved;
}

int conf_errors(void)
{
    return errors;
}

int conf_warnings(void)
{
    return warnings;
}

const char *conf_source(const char *keyword)
{
    auto it = sources.find(keyword);
    return it != sources.end() ? it->second.c_str() : nullptr;
}

void conf_note_source(const char *keyword, const char *source)
{
    // Lets other code give a source to a keyword, including one that is not in the commands table.
    sources[keyword] = source;
}

const std::vector<std::string> &conf_peer_allow_texts(void)
{
    return peer_allow_texts;
}

// ---- keyword handlers --------------------------------------------------------------------

int conf_verbose(char *)
{
    korvid_verbose = 1;
    return 0;
}

int conf_mode(char *arg)
{
    if (arg == nullptr)
        return -1;
    // Exact, case-sensitive words.
    if (strcmp(arg, "server") == 0) {
        korvid_mode = KORVID_MODE_SERVER;
    } else if (strcmp(arg, "client") == 0) {
        korvid_mode = KORVID_MODE_CLIENT;
    } else {
        conf_error("%s: invalid mode %s. expecting server or client\n", progname(), arg);
        return -1;
    }
    // Set only on success, so an invalid mode still counts as missing at the end.
    conf_valid |= CONF_VALID_MODE;
    return 0;
}

int conf_kernel_numbering(char *arg)
{
    // A null argument goes to korvid_linkattr_set_keyword as well; the message then shows it as
    // empty.
    if (korvid_linkattr_set_keyword(arg) != 0) {
        conf_error("%s: invalid kernel_numbering %s. expecting auto, router or stock\n", progname(),
                   arg != nullptr ? arg : "");
        return -1;
    }
    return 0;
}

int conf_foreground(char *)
{
    korvid_foreground = 1;
    return 0;
}

int conf_pidfile(char *arg)
{
    if (arg == nullptr)
        return -1;
    return set_string(&korvid_pidfile, arg, default_pidfile);
}

int conf_force(char *)
{
    korvid_force = 1;
    return 0;
}

int conf_cp_address(char *arg)
{
    if (arg == nullptr)
        return -1;
    return set_string(&korvid_cp_address, arg, nullptr);
}

namespace
{

// A number keyword: the value is stored as it comes out (truncated to the setting's type),
// and a stored 0 is the keyword's failure.
template <class T> int conf_store_nonzero(char *arg, T *setting)
{
    unsigned long v;
    if (conf_number(arg, &v) < 0)
        return -1;
    *setting = static_cast<T>(v);
    // e.g. cp_port 65536 is stored as 0 in the 16-bit setting and fails.
    return *setting == 0 ? -1 : 0;
}

// A count: from 1 to 2^32-1; anything else fails and leaves the setting as it was.
int conf_store_count(char *arg, uint32_t *setting)
{
    unsigned long v;
    // "0" and "4294967296" both fail and the setting stays; "0x1000" gives 4096.
    if (conf_number(arg, &v) < 0 || v == 0 || v > UINT32_MAX)
        return -1;
    *setting = static_cast<uint32_t>(v);
    return 0;
}

} // namespace

int conf_cp_port(char *arg)
{
    return conf_store_nonzero(arg, &korvid_cp_port);
}

int conf_local_grace_time(char *arg)
{
    return conf_store_nonzero(arg, &korvid_local_grace_time);
}

int conf_multiblade_grace_time(char *arg)
{
    return conf_store_nonzero(arg, &korvid_multiblade_grace_time);
}

int conf_peer_max_ports(char *arg)
{
    return conf_store_count(arg, &korvid_peer_max_ports);
}

int conf_max_ports(char *arg)
{
    return conf_store_count(arg, &korvid_max_ports);
}

int conf_use_secondary_interfaces(char *)
{
    korvid_use_secondary_interfaces = 1;
    return 0;
}

int conf_blade_id(char *arg)
{
    unsigned long v;
    if (conf_number(arg, &v) < 0)
        return -1;
    // Only the low 8 bits are kept.
    auto id = static_cast<uint8_t>(v);
    // A repeated identical id is silent; a different one warns and the new value wins.
    if ((conf_valid & CONF_VALID_BLADE_ID) && id != korvid_blade_id)
        conf_warning("BELMOR: Warning, a different blade ID was already specified to %d. Using new "
                     "value %d.\n",
                     korvid_blade_id, id);
    korvid_blade_id = id;
    conf_valid |= CONF_VALID_BLADE_ID;
    return 0;
}

int conf_interface(char *arg)
{
    // interface with no argument clears the current name, so later per-interface keywords without
    // an argument fail.
    char *copy = nullptr;
    if (arg != nullptr) {
        copy = strdup(arg);
        if (copy == nullptr)
            return -1;
    }
    // The old name is freed only after the new copy exists.
    free(conf_current_ifname);
    conf_current_ifname = copy;
    return 0;
}

int conf_nomultiblade(char *)
{
    // Accepted and ignored; execute_line still records its source.
    return 0;
}

int conf_infrastructure(char *arg)
{
    return conf_set_bit(__func__, arg, [](korvid_interface_conf *c) { c->infrastructure = 1; });
}

int conf_fp_xmit(char *arg)
{
    return conf_set_bit(__func__, arg, [](korvid_interface_conf *c) { c->fp_xmit = 1; });
}

int conf_local_cp(char *arg)
{
    return conf_set_bit(__func__, arg, [](korvid_interface_conf *c) { c->local_cp = 1; });
}

int conf_fpib(char *arg)
{
    return conf_set_bit(__func__, arg, [](korvid_interface_conf *c) { c->fpib = 1; });
}

int conf_ignore_interface(char *arg)
{
    const char *name = target_name(arg);
    if (name == nullptr)
        return -1;
    korvid_interface_conf *conf = korvid_interface_conf_lookup_by_name(name, 1);
    if (conf == nullptr) {
        conf_error("%s:%s() not enough memory\n", progname(), __func__);
        return -1;
    }
    conf->ignore = 1;
    return 0;
}

int conf_static_flags(const char *ifname, uint16_t flags, uint16_t mask)
{
    const char *name = target_name(ifname);
    if (name == nullptr)
        return -1;
    korvid_interface_conf *conf = korvid_interface_conf_lookup_by_name(name, 1);
    if (conf == nullptr) {
        conf_error("%s:%s() not enough memory\n", progname(), __func__);
        return -1;
    }
    // Bits in mask take flags' value and the others are kept, e.g. static_flags 0x0201 with flags
    // 0x0100 and mask 0x0100 becomes 0x0301, and the mask gains 0x0100.
    conf->static_flags = static_cast<uint16_t>((flags & mask) | (conf->static_flags & ~mask));
    conf->static_flags_mask |= mask;
    return 0;
}

int conf_always_up(char *arg)
{
    return conf_static_flags(arg, 0x0001, 0x0001);
}
int conf_always_promisc(char *arg)
{
    return conf_static_flags(arg, 0x0100, 0x0100);
}
int conf_always_allmulti(char *arg)
{
    return conf_static_flags(arg, 0x0200, 0x0200);
}

int conf_secondary_interface(char *arg)
{
    if (arg == nullptr)
        return -1;
    // use_secondary_interfaces must come earlier in the input than this keyword.
    if (!korvid_use_secondary_interfaces) {
        conf_error("%s:%s() error: use_secondary_interfaces option must be set\n", progname(),
                   __func__);
        return -1;
    }
    // The argument is the secondary name, so the primary is always the current interface.
    if (conf_current_ifname == nullptr)
        return -1;
    korvid_interface_conf *conf = korvid_interface_conf_lookup_by_name(conf_current_ifname, 1);
    // strdup runs only when the record exists, so one message covers both failures.
    char *copy = conf != nullptr ? strdup(arg) : nullptr;
    if (copy == nullptr) {
        conf_error("%s:%s() not enough memory\n", progname(), __func__);
        return -1;
    }
    free(conf->secondary);
    conf->secondary = copy;
    // Each new secondary resets its flags to 0 and its mask to KORVID_IFF_RUNNING.
    conf->secondary_flags = 0;
    conf->secondary_flags_mask = KORVID_IFF_RUNNING;
    return 0;
}

int conf_colocalized(char *)
{
    // coloc takes no argument and always acts on the current interface.
    if (conf_current_ifname == nullptr)
        return -1;
    korvid_interface_conf *conf = korvid_interface_conf_lookup_by_name(conf_current_ifname, 1);
    if (conf == nullptr) {
        conf_error("%s:%s() not enough memory\n", progname(), __func__);
        return -1;
    }
    conf->coloc = 1;
    return 0;
}

int conf_peer_allow(char *arg)
{
    if (arg == nullptr) {
        conf_error("%s: peer_allow: an address is required\n", progname());
        return -1;
    }
    korvid_prefix p;
    if (!korvid_prefix_parse(arg, &p)) {
        conf_error("%s: peer_allow: invalid address \"%s\" (expecting a numeric IPv4 or IPv6 "
                   "address, optionally followed by /PREFIXLEN)\n",
                   progname(), arg);
        return -1;
    }
    // Prefixes are kept in the order given; korvid_conf_peer_allowed stops at the first match.
    peer_allow_list.push_back(p);
    peer_allow_texts.emplace_back(arg);
    return 0;
}

int conf_peer_key_file(char *arg)
{
    if (arg == nullptr) {
        conf_error("%s: peer_key_file: a path is required\n", progname());
        return -1;
    }
    return set_string(&korvid_peer_key_file, arg, nullptr);
}

int conf_console_idle_timeout(char *arg)
{
    // Strict, unlike the older number keywords: a typo must not turn the timeout off.
    char *end = nullptr;
    errno = 0;
    // errno is cleared so that ERANGE from strtoul can be seen. The isdigit test rejects empty
    // text, leading space and signs. For example, "30s" and "-1" fail, while "0x10" passes as 16.
    unsigned long v = arg != nullptr ? strtoul(arg, &end, 0) : 0;
    if (arg == nullptr || !isdigit(static_cast<unsigned char>(*arg)) || *end != '\0' ||
        errno != 0 || v > INT32_MAX) {
        conf_error("%s: console_idle_timeout: invalid number of seconds \"%s\" (expecting 0 to "
                   "2147483647, 0 for none)\n",
                   progname(), arg != nullptr ? arg : "");
        return -1;
    }
    // 0 means no timeout, as the message says.
    korvid_console_idle_timeout = static_cast<unsigned>(v);
    return 0;
}

bool korvid_conf_peer_allow_empty()
{
    return peer_allow_list.empty();
}

bool korvid_conf_peer_allowed(const struct in6_addr *addr)
{
    // An empty list gives false; callers can tell emptiness apart with
    // korvid_conf_peer_allow_empty.
    for (const korvid_prefix &p : peer_allow_list) {
        if (korvid_prefix_match(p, *addr))
            return true;
    }
    return false;
}

// ---- configuration file --------------------------------------------------------------------

namespace
{
// find_command walks this table up to the null name; "console" and "ifd_loglevel" are sources only
// of options and have no entry here.
const COMMAND commands[] = {
    {"verbose", conf_verbose, ""},
    {"mode", conf_mode, ""},
    {"foreground", conf_foreground, ""},
    {"pidfile", conf_pidfile, ""},
    {"force", conf_force, ""},
    {"cp_address", conf_cp_address, ""},
    {"cp_port", conf_cp_port, ""},
    {"local_grace_time", conf_local_grace_time, ""},
    {"multiblade_grace_time", conf_multiblade_grace_time, ""},
    {"use_secondary_interfaces", conf_use_secondary_interfaces, ""},
    {"blade_id", conf_blade_id, ""},
    {"interface", conf_interface, ""},
    {"nomultiblade", conf_nomultiblade, ""},
    {"infrastructure", conf_infrastructure, ""},
    {"fp_xmit", conf_fp_xmit, ""},
    {"local_cp", conf_local_cp, ""},
    {"fpib", conf_fpib, ""},
    {"ignore_interface", conf_ignore_interface, ""},
    {"always_up", conf_always_up, ""},
    {"always_promisc", conf_always_promisc, ""},
    {"always_allmulti", conf_always_allmulti, ""},
    {"secondary_interface", conf_secondary_interface, ""},
    {"coloc", conf_colocalized, ""},
    {"peer_allow", conf_peer_allow, ""},
    {"peer_max_ports", conf_peer_max_ports, ""},
    {"max_ports", conf_max_ports, ""},
    {"peer_key_file", conf_peer_key_file, ""},
    {"console_idle_timeout", conf_console_idle_timeout, ""},
    {"kernel_numbering", conf_kernel_numbering, ""},
    {nullptr, nullptr, nullptr},
};

// isspace in the POSIX locale, whatever locale the process runs in.
bool is_white(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
} // namespace

char *stripwhitesharp(char *line)
{
    while (is_white(*line))
        line++;
    // Everything from the first '#' on is dropped, so a value cannot contain '#'.
    char *sharp = strchr(line, '#');
    if (sharp != nullptr)
        *sharp = '\0';
    char *end = line + strlen(line);
    // The end > line guard stops on a line that was all white space.
    while (end > line && is_white(end[-1]))
        *--end = '\0';
    return line;
}

const COMMAND *find_command(char *name)
{
    for (const COMMAND *c = commands; c->name != nullptr; c++) {
        if (strcmp(c->name, name) == 0)
            return c;
    }
    return nullptr;
}

int execute_line(char *line)
{
    // "cp_port   5000" splits into word "cp_port" and argument "5000". "verbose" gets a null
    // argument, since trailing space was already stripped.
    char *word = line;
    char *p = line;
    while (*p != '\0' && !is_white(*p))
        p++;
    if (*p != '\0')
        *p++ = '\0';
    while (is_white(*p))
        p++;
    char *arg = *p != '\0' ? p : nullptr;

    const COMMAND *command = find_command(word);
    if (command == nullptr) {
        conf_error("%s: <%s> No such command.\n", progname(), word);
        return -1;
    }
    int ret = command->func(arg);
    // Only a successful keyword becomes a source; a failure adds this second error after any the
    // handler printed itself.
    if (ret == 0)
        note_source(word);
    if (ret < 0)
        conf_error("%s: Command %s returned an error\n", progname(), word);
    return ret;
}

int conf_readfile(const char *file)
{
    // getline may grow the buffer and update size; it is freed once at the end.
    size_t size = 8192;
    char *line = static_cast<char *>(malloc(size));
    if (line == nullptr)
        return -1;
    FILE *fp = fopen(file, "r");
    // A missing file is counted as an error; conf_readargs ignores the -1.
    if (fp == nullptr) {
        conf_error("%s: fopen \"%s\": %s\n", progname(), file, strerror(errno));
        free(line);
        return -1;
    }
    // The outer place, e.g. "option -c", is restored after the file.
    std::string outer = where;
    unsigned number = 0;
    while (getline(&line, &size, fp) >= 0) {
        // Every line counts, blank and comment lines too, so the numbers match the file; where is
        // set only for lines that run.
        number++;
        char *s = stripwhitesharp(line);
        if (*s == '\0')
            continue;
        where = std::string(file) + ":" + std::to_string(number);
        execute_line(s);
    }
    where = outer;
    free(line);
    // The current interface is dropped so it does not carry into a later file or option.
    free(conf_current_ifname);
    conf_current_ifname = nullptr;
    fclose(fp);
    return 0;
}

// ---- port console --------------------------------------------------------------------------

static void command_set(int s, char *, void *)
{
    command_printf(s, "Set.\n");
}
static void command_show_pid(int s, char *, void *)
{
    command_printf(s, "Daemon pid: %d.\n", getpid());
}

// "show" has no handler of its own and dispatches through this sub-table.
static const struct command_table show_command_table[] = {
    {"ports", command_show_ports, "show ports", nullptr},
    {"pid", command_show_pid, "show pid", nullptr},
    {"peers", command_show_peers_table, "show peers", nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
static const struct command_table command_table[] = {
    {"set", command_set, "Set", nullptr},
    {"show", nullptr, "Show ports, pid", show_command_table},
    {nullptr, nullptr, nullptr, nullptr},
};
static char port_prompt[] = "kor-vid> ";

void command_show_ports(int s, char *args, void *)
{
    // korvid_view_wants_json decides from args; otherwise text follows, one block per peer and
    // then the local interfaces.
    if (korvid_view_wants_json(args)) {
        korvid_view_ports_json(s);
        return;
    }
    command_printf(s, "Remote port list:\n");
    korvid_peer *peer;
    SLIST_FOREACH(peer, &korvid_peer_list, peer_next)
    {
        command_printf(s, "+ fast path:\n");
        korvid_interface *intf;
        SLIST_FOREACH(intf, &peer->peer_interface_list, interface_next)
        {
            // The uid is shown in host byte order, and the pointer tells records apart.
            command_printf(s, "  * %s: ifuid 0x%08x, flags %04x <%p>\n", intf->interface_name,
                           ntohl(intf->interface_uid), intf->interface_flags,
                           static_cast<void *>(intf));
        }
    }
    command_printf(s, "Local port list:\n");
    korvid_interface *intf;
    SLIST_FOREACH(intf, &my_interface_list, interface_next)
    {
        command_printf(s, "  * %s: ifuid 0x%08x, flags %04x <%p> <gr=%d>\n", intf->interface_name,
                       ntohl(intf->interface_uid), intf->interface_flags, static_cast<void *>(intf),
                       intf->grace_time_seconds);
    }
}

// ---- command line --------------------------------------------------------------------------

void conf_usage(int exitcode)
{
    fprintf(stderr, "%s [-hvFf] [-c conffile] [-p pidfile] [-D debugoption=level]\n", progname());
    fputs("\n"
          "   -h           help\n"
          "   -v           verbose: output on console\n"
          "   -F           foreground\n"
          "   -C           use console (in foreground mode only)\n"
          "   -f           force daemon start even if pidfile exists\n"
          "   -c CONF      set configuration file\n"
          "   -p PIDFILE   set pid file path\n"
          "   -D ifd_loglevel=level   maximum level of log messages sent to syslog\n",
          stderr);
    exit(exitcode);
}

namespace
{
void conf_loglevel(const char *arg)
{
    int level = syslog_arg2level(arg, "ifd_loglevel");
    if (level >= 0) {
        ifd_loglevel = level;
    } else if (level == -2) {
        // Only a result of -2 is reported, naming the text after the first '=' or ':'; any other
        // negative result is silent.
        conf_error("invalid debug level: %s\n", strpbrk(arg, "=:") + 1);
    }
}
} // namespace

int conf_readargs(int argc, char **argv, char **)
{
    // The keyword whose source an option becomes.
    static const std::map<int, const char *> option_keyword = {
        {'v', "verbose"}, {'F', "foreground"}, {'C', "console"},      {'f', "force"},
        {'p', "pidfile"}, {'B', "blade_id"},   {'D', "ifd_loglevel"},
    };
    int opt;
    static const struct option long_options[] = {
        {"version", no_argument, nullptr, 'V'},
        {"check", no_argument, nullptr, 'n'},
        {nullptr, 0, nullptr, 0},
    };
    static const char short_options[] = "hvVFCfc:p:Z:i:A:B:D:n";
    // -n anywhere on the line gives every problem its place, those of an earlier -c too.
    opterr = 0;
    optind = 0; // GNU getopt: start over, also when called again (tests)
    // The counting pass runs with opterr 0, so an unknown option is reported once, in the second
    // pass.
    while ((opt = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
        if (opt == 'n')
            korvid_check++;
    }
    opterr = 1;
    optind = 0;
    while ((opt = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
        where = option_place(opt);
        // Here the source is noted before the handler runs, even if it then fails, unlike a file
        // line.
        auto keyword = option_keyword.find(opt);
        if (keyword != option_keyword.end())
            note_source(keyword->second);
        switch (opt) {
        case 'n':
            break; // counted above
        case 'h':
            // conf_usage exits, so control never falls into 'V'.
            conf_usage(0);
        case 'V':
            printf("korvid %s\n", KORVID_VERSION);
            exit(0);
        case 'v':
            conf_verbose(nullptr);
            break;
        case 'F':
            conf_foreground(nullptr);
            break;
        case 'C':
            korvid_console = 1;
            break;
        case 'f':
            conf_force(nullptr);
            break;
        case 'c':
            conf_readfile(optarg);
            break;
        case 'p':
            conf_pidfile(optarg);
            break;
        case 'B':
            conf_blade_id(optarg);
            break;
        case 'D':
            conf_loglevel(optarg);
            break;
        // These take an argument and are accepted only to be ignored with a warning.
        case 'Z':
        case 'i':
        case 'A':
            conf_warning("%s: Ignoring -%c option\n", progname(), opt);
            break;
        // An unknown option or a missing argument ('?') prints the usage and exits with 1.
        default:
            conf_usage(1);
        }
    }

    where.clear();
    // Requirements are checked after all input, so their order does not matter, and all missing
    // ones are reported together.
    int ret = 0;
    if (korvid_cp_port == 0) {
        conf_error("%s: port is required\n", progname());
        ret = -1;
    }
    if (!(conf_valid & CONF_VALID_MODE)) {
        conf_error("%s: Mode is required\n", progname());
        ret = -1;
    }
    if (!(conf_valid & CONF_VALID_BLADE_ID)) {
        conf_error("%s: Blade ID is required\n", progname());
        ret = -1;
    }
    // A check returns here with its status; errors stop before any console is opened.
    if (ret < 0 || korvid_check)
        return ret; // a check opens no socket

    // Both consoles, the daemon console opened later included.
    command_set_idle_timeout(korvid_console_idle_timeout);
    // The stdin console needs both -F and -C; otherwise a network console listens on cp_port + 1,
    // e.g. 5001 for port 5000.
    if (korvid_foreground && korvid_console) {
        command_stdin_init(port_prompt, command_table, 3);
        return 0;
    }
    if (command_init(port_prompt, command_table, 3, static_cast<uint16_t>(korvid_cp_port + 1),
                     nullptr) == nullptr)
        conf_error("%s: no console available\n", progname());
    return 0;
}

// ---- configuration lookups -----------------------------------------------------------------

korvid_interface_conf *korvid_interface_conf_lookup_by_name(const char *ifname, int create)
{
    // An exact name returns at once; otherwise the best wildcard seen so far is kept.
    korvid_interface_conf *kept = nullptr;
    size_t kept_len = 0;
    korvid_interface_conf *conf;
    SLIST_FOREACH(conf, &korvid_interface_conf_list, next)
    {
        if (strcmp(conf->ifname, ifname) == 0)
            return conf;
        size_t len = strlen(conf->ifname);
        // A pattern ends in '*' and matches on the text before it: for "eth12", "eth*" matches
        // with prefix 3 and "eth1*" wins with 4. On equal prefixes the record walked first stays.
        if (len == 0 || conf->ifname[len - 1] != '*')
            continue;
        size_t prefix = len - 1;
        if (strncmp(conf->ifname, ifname, prefix) != 0)
            continue;
        // A later pattern replaces the kept one only with a strictly longer prefix.
        if (kept == nullptr || prefix > kept_len) {
            kept = conf;
            kept_len = prefix;
        }
    }
    // Without create: the best pattern, or null.
    if (!create)
        return kept;

    // calloc zeroes every flag, mask and the secondary pointer.
    auto *fresh = static_cast<korvid_interface_conf *>(calloc(1, sizeof(korvid_interface_conf)));
    if (fresh == nullptr)
        return nullptr;
    fresh->ifname = strdup(ifname);
    if (fresh->ifname == nullptr) {
        free(fresh);
        return nullptr;
    }
    // Inserted at the head, so the newest records are walked first.
    SLIST_INSERT_HEAD(&korvid_interface_conf_list, fresh, next);
    return fresh;
}

korvid_interface_conf *korvid_interface_conf_secondary_lookup_by_name(const char *ifname)
{
    korvid_interface_conf *conf;
    SLIST_FOREACH(conf, &korvid_interface_conf_list, next)
    {
        // Exact names only; the first record in list order wins.
        if (conf->secondary != nullptr && strcmp(conf->secondary, ifname) == 0)
            return conf;
    }
    return nullptr;
}

void korvid_conf_reset(void)
{
    while (!SLIST_EMPTY(&korvid_interface_conf_list)) {
        korvid_interface_conf *conf = SLIST_FIRST(&korvid_interface_conf_list);
        SLIST_REMOVE_HEAD(&korvid_interface_conf_list, next);
        free(conf->ifname);
        free(conf->secondary);
        free(conf);
    }
    free(conf_current_ifname);
    conf_current_ifname = nullptr;
    // Only a copied pidfile is freed, never the static default.
    if (korvid_pidfile != default_pidfile)
        free(korvid_pidfile);
    korvid_pidfile = default_pidfile;
    free(korvid_cp_address);
    korvid_cp_address = nullptr;
    free(korvid_peer_key_file);
    korvid_peer_key_file = nullptr;
    peer_allow_list.clear();
    peer_allow_texts.clear();
    sources.clear();
    where.clear();
    // The values below must stay in step with the initialisers of the globals above.
    errors = warnings = 0;
    korvid_check = 0;
    ifd_loglevel = 7;
    korvid_verbose = korvid_force = korvid_foreground = korvid_console = 0;
    korvid_mode = 0;
    korvid_local_grace_time = korvid_multiblade_grace_time = 30;
    korvid_peer_max_ports = 4096;
    korvid_max_ports = 65536;
    korvid_use_secondary_interfaces = 0;
    korvid_console_idle_timeout = KORVID_CONSOLE_IDLE_TIMEOUT;
    korvid_cp_port = 0;
    korvid_blade_id = 0;
    conf_valid = 0;
}
