// korvid_conf: every global setting of the daemon with its default, the command line, the
// configuration file with its 23 keywords (and peer_allow, the port limits, peer_key_file and
// console_idle_timeout), the per-interface settings with their name and pattern lookups, and
// the port console's commands.
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>
#include <sys/queue.h>
#include <netinet/in.h>

// ---- global settings ---------------------------------------------------------------------
extern int ifd_loglevel;                 // highest syslog priority still logged (7)
extern int korvid_verbose;               // -v, verbose
extern int korvid_force;                 // -f, force
extern int korvid_foreground;            // -F, foreground
extern int korvid_console;               // -C
extern int korvid_mode;                  // 1 server, 2 client, 0 none
extern int korvid_local_grace_time;      // seconds (30)
extern int korvid_multiblade_grace_time; // seconds (30)
extern int korvid_use_secondary_interfaces;
extern uint32_t korvid_peer_max_ports; // remote ports one peer may own (4096)
extern uint32_t korvid_max_ports;      // remote ports in all (65536)
extern char *korvid_pidfile;           // "/var/run/korvid.pid"
extern char *korvid_cp_address;        // null: any address (server)
extern char *korvid_peer_key_file;     // TCP-MD5 keys of the peers (peer_key_file), or null
extern uint16_t korvid_cp_port;
extern uint8_t korvid_blade_id;
extern uint8_t conf_valid; // 0x01 blade id, 0x04 mode
extern int korvid_check;   // -n / --check: how many times given (twice: warnings fail too)

#define CONF_VALID_BLADE_ID 0x01
#define CONF_VALID_MODE 0x04

// Console sessions without input for this long are closed; 0 for none.
extern unsigned korvid_console_idle_timeout; // seconds (600)
#define KORVID_CONSOLE_IDLE_TIMEOUT 600

// ---- per-interface settings --------------------------------------------------------------
struct korvid_interface_conf {
    SLIST_ENTRY(korvid_interface_conf) next;
    char *ifname;    // name, or a prefix followed by "*"
    char *secondary; // secondary interface, or null
    uint16_t secondary_flags;
    uint16_t secondary_flags_mask;
    uint16_t static_flags;
    uint16_t static_flags_mask;
    uint32_t ignore : 1;
    uint32_t nomultiblade : 1;
    uint32_t infrastructure : 1;
    uint32_t coloc : 1;
    uint32_t fpib : 1;
    uint32_t fp_xmit : 1;
    uint32_t local_cp : 1;
};
SLIST_HEAD(sinterface_conf, korvid_interface_conf);
extern struct sinterface_conf korvid_interface_conf_list;
extern char *conf_current_ifname;

typedef struct {
    const char *name;
    int (*func)(char *arg);
    const char *doc;
} COMMAND;

int conf_readargs(int argc, char **argv, char **envp);
[[noreturn]] void conf_usage(int exitcode);
int conf_readfile(const char *file);
char *stripwhitesharp(char *line);
int execute_line(char *line);
const COMMAND *find_command(char *name);

korvid_interface_conf *korvid_interface_conf_lookup_by_name(const char *ifname, int create);
korvid_interface_conf *korvid_interface_conf_secondary_lookup_by_name(const char *ifname);
int conf_static_flags(const char *ifname, uint16_t flags, uint16_t mask);

// Keyword handlers, 0 or -1.
int conf_verbose(char *arg);
int conf_mode(char *arg);
int conf_foreground(char *arg);
int conf_kernel_numbering(char *arg);
int conf_pidfile(char *arg);
int conf_force(char *arg);
int conf_cp_address(char *arg);
int conf_cp_port(char *arg);
int conf_local_grace_time(char *arg);
int conf_multiblade_grace_time(char *arg);
int conf_use_secondary_interfaces(char *arg);
int conf_peer_max_ports(char *arg);
int conf_max_ports(char *arg);
int conf_blade_id(char *arg);
int conf_interface(char *arg);
int conf_nomultiblade(char *arg);
int conf_infrastructure(char *arg);
int conf_fp_xmit(char *arg);
int conf_local_cp(char *arg);
int conf_fpib(char *arg);
int conf_ignore_interface(char *arg);
int conf_always_up(char *arg);
int conf_always_promisc(char *arg);
int conf_always_allmulti(char *arg);
int conf_secondary_interface(char *arg);
int conf_colocalized(char *arg);
int conf_peer_allow(char *arg);
int conf_peer_key_file(char *arg);
int conf_console_idle_timeout(char *arg);

// ---- problems and sources ----------------------------------------------------------------
// Every message of the command line and the files goes through these, counted. Under -n a
// message is prefixed with where it arose: "FILE:LINE: " or "option -X: ".
void conf_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void conf_warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The same at a place given by the caller ("FILE:LINE", "option -X"; null or "" for none).
void conf_problem_at(bool warning, const char *place, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int conf_errors(void);
int conf_warnings(void);
// Where a keyword's setting was last written: "FILE:LINE" or "option -X"; null: default.
const char *conf_source(const char *keyword);
void conf_note_source(const char *keyword, const char *source);
// The peer_allow arguments as written, in order.
const std::vector<std::string> &conf_peer_allow_texts(void);

// ---- peer allow-list (keyword peer_allow) ------------------------------------------------
// True when no peer_allow line was given.
bool korvid_conf_peer_allow_empty();
// True when addr (IPv6, or IPv4-mapped) falls in one of the peer_allow prefixes.
bool korvid_conf_peer_allowed(const struct in6_addr *addr);

// Tests only: frees every configuration record and restores every setting's default.
void korvid_conf_reset(void);

// ---- console handler shared by the port console and the daemon console -------------------
void command_show_ports(int s, char *args, void *evt);
