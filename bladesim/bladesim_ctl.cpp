/*
 * Runs one control command against the in-process kernel model and builds its answer. ctl_run
 * reads the first word and hands a words cursor to the link, log, stats or fault handler, which
 * parses the rest and appends any answer to the result's output. Every parse or lookup error is
 * thrown as a failure carrying a one-line reason, prefixed with the command name kept in the
 * cursor. ctl_run catches it, sets status 1 and discards partial output. Commands that change
 * links read and check all their words first, then apply them. Long loops ask the host every 4096
 * steps whether the simulator is ending.
 */
#include "bladesim_ctl.h"

#include <cstdio>
#include <cstring>
#include <optional>

namespace bladesim
{

namespace
{

using args_t = std::vector<std::string_view>;

// Thrown from any depth of parsing and caught only in ctl_run, which turns its text into the error
// line.
struct failure {
    std::string text;
};

// Decimal or 0x-hex, the whole word, at most max.
std::optional<uint64_t> parse_num(std::string_view w, uint64_t max)
{
    // The 0x prefix is stripped only when something follows it, so a bare "0x" stays decimal and
    // fails on the 'x'; "0x1F" gives 31.
    int base = 10;
    if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
        base = 16;
        w.remove_prefix(2);
    }
    // Twenty characters is the length of UINT64_MAX in decimal, so longer words are rejected
    // before the loop, even with leading zeros.
    if (w.empty() || w.size() > 20)
        return std::nullopt;
    uint64_t v = 0;
    for (char c : w) {
        int d = c >= '0' && c <= '9'                 ? c - '0'
                : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
        if (d < 0)
            return std::nullopt;
        // This rejects a step that would pass UINT64_MAX: for base 10, v = 1844674407370955161 and
        // d = 6 give a limit of 1844674407370955160, so the word fails.
        if (v > (UINT64_MAX - d) / base)
            return std::nullopt;
        v = v * base + d;
    }
    // There is no sign handling, because '-' is not a digit and fails earlier.
    if (v > max)
        return std::nullopt;
    return v;
}

// Each of the six groups takes one or two hex digits, so "2:0:a:b:c:d" parses; a third digit in a
// group fails the ':' check, and trailing text fails the final empty test.
bool parse_mac(std::string_view w, uint8_t mac[6])
{
    for (int i = 0; i < 6; i++) {
        size_t n = 0;
        unsigned v = 0;
        while (n < w.size() && n < 2 && isxdigit(static_cast<unsigned char>(w[n]))) {
            char c = w[n];
            // OR-ing 0x20 lowercases the letters, so 'A' through 'F' and 'a' through 'f' both map
            // to 10 through 15.
            v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
            n++;
        }
        if (n == 0)
            return false;
        mac[i] = static_cast<uint8_t>(v);
        w.remove_prefix(n);
        if (i < 5) {
            if (w.empty() || w[0] != ':')
                return false;
            w.remove_prefix(1);
        }
    }
    return w.empty();
}

bool parse_bladeinfo(std::string_view w, uint8_t &b, uint8_t &cp)
{
    // The string is split at the first comma, so "3,1" gives b=3 and cp=1, while "3,1,2" fails on
    // the right-hand number; the outputs are written only on success.
    size_t comma = w.find(',');
    if (comma == std::string_view::npos)
        return false;
    auto x = parse_num(w.substr(0, comma), 255), y = parse_num(w.substr(comma + 1), 255);
    if (!x || !y)
        return false;
    b = static_cast<uint8_t>(*x);
    cp = static_cast<uint8_t>(*y);
    return true;
}

std::string str(std::string_view w)
{
    return std::string(w);
}

// Walks the words of a command; every getter fails with a one-line reason.
struct words {
    const args_t &a;
    // Index of the next unread word.
    size_t i;
    // Names the command in error messages and is narrowed as dispatch goes deeper, for example
    // from "link" to "link add".
    const char *cmd;

    bool more() const { return i < a.size(); }
    std::string_view next(const char *what)
    {
        if (!more())
            throw failure{std::string(cmd) + ": missing " + what};
        return a[i++];
    }
    uint64_t num(const char *what, uint64_t max)
    {
        std::string_view w = next(what);
        auto v = parse_num(w, max);
        if (!v)
            throw failure{std::string(cmd) + ": bad " + what + " '" + str(w) + "'"};
        return *v;
    }
    bool on_off(const char *what)
    {
        std::string_view w = next(what);
        if (w == "on")
            return true;
        if (w == "off")
            return false;
        throw failure{std::string(cmd) + ": " + what + " wants on or off, not '" + str(w) + "'"};
    }
    // Rejects leftover words, e.g. "link del eth0 x" fails with "link del: unexpected 'x'".
    void done()
    {
        if (more())
            throw failure{std::string(cmd) + ": unexpected '" + str(a[i]) + "'"};
    }
};

// Long work looks this often whether the simulator must end.
constexpr uint64_t kStopCheckEvery = 4096;

void check_stop(ctl_host &host, uint64_t done, uint64_t total, const char *cmd, const char *what)
{
    // Because 0 is a multiple of 4096, the check also runs before the first step, and then at
    // steps 4096, 8192 and so on.
    if (done % kStopCheckEvery != 0 || !host.stop_requested())
        return;
    throw failure{std::string(cmd) + ": stopped, the simulator is ending, after " +
                  std::to_string(done) + " of " + std::to_string(total) + " " + what};
}

// Reads every remaining word as an option, so options come after the positional words; a repeated
// option overwrites the earlier one, and "mac none" still counts as an explicitly given MAC.
link_options parse_add_options(words &w)
{
    link_options o;
    while (w.more()) {
        std::string_view opt = w.next("option");
        if (opt == "type") {
            std::string_view t = w.next("type");
            if (t == "ether") {
                o.type = TYPE_ETHER;
            } else if (t == "loopback") {
                o.type = TYPE_LOOPBACK;
            } else if (auto v = parse_num(t, 0xffff)) {
                o.type = static_cast<uint16_t>(*v);
            } else {
                throw failure{std::string(w.cmd) + ": bad type '" + str(t) + "'"};
            }
        } else if (opt == "mac") {
            std::string_view m = w.next("mac");
            o.mac_given = true;
            if (m == "none")
                o.has_mac = false;
            else if (!parse_mac(m, o.mac))
                throw failure{std::string(w.cmd) + ": bad mac '" + str(m) + "'"};
        } else if (opt == "mtu") {
            o.mtu = static_cast<uint32_t>(w.num("mtu", 0x7fffffff));
            o.mtu_given = true;
        } else if (opt == "up") {
            o.up = true;
        } else if (opt == "carrier") {
            o.carrier = w.on_off("carrier");
        } else if (opt == "noarp") {
            o.noarp = true;
        } else if (opt == "xflags") {
            o.xflags = static_cast<uint16_t>(w.num("xflags", 0xffff));
        } else if (opt == "bladeinfo") {
            std::string_view b = w.next("bladeinfo");
            if (!parse_bladeinfo(b, o.blade, o.cpblade))
                throw failure{std::string(w.cmd) + ": bad bladeinfo '" + str(b) + "'"};
            o.has_bladeinfo = true;
        } else if (opt == "kind") {
            std::string_view k = w.next("kind");
            if (k.empty() || k.size() > 31)
                throw failure{std::string(w.cmd) + ": bad kind '" + str(k) + "'"};
            o.kind = str(k);
        } else if (opt == "promisc") {
            o.promisc = static_cast<uint32_t>(w.num("promisc", 0x7fffffff));
        } else {
            throw failure{std::string(w.cmd) + ": unknown option '" + str(opt) + "'"};
        }
    }
    return o;
}

void check_new_name(const kernel &k, std::string_view name, const char *cmd)
{
    if (!valid_ifname(name))
        throw failure{std::string(cmd) + ": bad link name '" + str(name) + "'"};
    if (k.links.by_name(name))
        throw failure{std::string(cmd) + ": link " + str(name) + " exists"};
}

link &existing(kernel &k, std::string_view name, const char *cmd)
{
    link *l = k.links.by_name(name);
    if (!l)
        throw failure{std::string(cmd) + ": no link " + str(name)};
    return *l;
}

// The MAC buffer fits the 17 characters plus NUL, and bladeinfo fits "255,255". Flags are masked
// to the 16-bit SIOCGIFFLAGS word.
void show_line(std::string &out, const link &l)
{
    char mac[24] = "none";
    if (l.has_mac)
        snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x", l.mac[0], l.mac[1], l.mac[2],
                 l.mac[3], l.mac[4], l.mac[5]);
    char bi[16] = "none";
    if (l.has_bladeinfo)
        snprintf(bi, sizeof(bi), "%u,%u", l.blade, l.cpblade);
    char line[256];
    int n = snprintf(line, sizeof(line),
                     "%d %s type=%u flags=0x%04x mtu=%u mac=%s xflags=0x%04x bladeinfo=%s "
                     "promisc=%u kind=%s\n",
                     l.index, l.name, l.type, l.reported_flags() & 0xffff, l.mtu, mac, l.xflags, bi,
                     l.promiscuity(), l.kind.empty() ? "none" : l.kind.c_str());
    // If snprintf truncated, n is at least 256, so only the 255 written characters are appended
    // and that line loses its newline.
    out.append(line, static_cast<size_t>(n) < sizeof(line) ? n : sizeof(line) - 1);
}

void cmd_link(kernel &k, ctl_host &host, words &w, ctl_result &r)
{
    std::string_view sub = w.next("link command (add, add-range, set, del, show, flap)");
    if (sub == "add") {
        w.cmd = "link add";
        std::string_view name = w.next("name");
        link_options o = parse_add_options(w);
        // The name is checked only after the options parse, so a bad option is reported before a
        // bad or taken name.
        check_new_name(k, name, w.cmd);
        k.create(name, o);
    } else if (sub == "add-range") {
        w.cmd = "link add-range";
        std::string_view prefix = w.next("prefix");
        // Both bounds are at most 0xffffffff, so last - first + 1 cannot overflow; with prefix
        // "eth", first 0 and last 9 give n = 10 links, eth0 through eth9.
        uint64_t first = w.num("first", 0xffffffff), last = w.num("last", 0xffffffff);
        link_options o = parse_add_options(w);
        if (first > last)
            throw failure{std::string(w.cmd) + ": bad range " + std::to_string(first) + ".." +
                          std::to_string(last)};
        const uint64_t n = last - first + 1;
        if (n > kMaxRangeLinks)
            throw failure{std::string(w.cmd) + ": " + std::to_string(n) +
                          " links, above the bound of " + std::to_string(kMaxRangeLinks)};
        std::string name;
        // The first pass checks every name before any link is created, so a clash with an existing
        // link anywhere in the range leaves the table unchanged.
        for (uint64_t i = first; i <= last; i++) {
            name.assign(prefix).append(std::to_string(i));
            check_new_name(k, name, w.cmd);
        }
        for (uint64_t i = first; i <= last; i++) {
            // i - first is the number of links created so far, which is the progress check_stop
            // reports.
            check_stop(host, i - first, n, w.cmd, "links");
            name.assign(prefix).append(std::to_string(i));
            k.create(name, o);
        }
    } else if (sub == "set") {
        w.cmd = "link set";
        // The link is looked up before its options, because the mac option depends on whether the
        // link has an address.
        link &l = existing(k, w.next("name"), w.cmd);
        // Read every option first: a bad one changes nothing.
        std::optional<bool> up, carrier;
        std::optional<uint32_t> mtu, promisc;
        std::optional<uint16_t> xflags;
        bool set_mac = false, set_bi = false, clear_bi = false;
        uint8_t mac[6], b = 0, cp = 0;
        while (w.more()) {
            std::string_view opt = w.next("option");
            if (opt == "up" || opt == "down") {
                up = opt == "up";
            } else if (opt == "carrier") {
                carrier = w.on_off("carrier");
            } else if (opt == "mtu") {
                mtu = static_cast<uint32_t>(w.num("mtu", 0x7fffffff));
            } else if (opt == "mac") {
                std::string_view m = w.next("mac");
                if (!parse_mac(m, mac))
                    throw failure{std::string(w.cmd) + ": bad mac '" + str(m) + "'"};
                if (!l.has_mac)
                    throw failure{std::string(w.cmd) + ": link " + l.name + " has no address"};
                set_mac = true;
            } else if (opt == "xflags") {
                xflags = static_cast<uint16_t>(w.num("xflags", 0xffff));
            } else if (opt == "promisc") {
                promisc = static_cast<uint32_t>(w.num("promisc", 0x7fffffff));
            } else if (opt == "bladeinfo") {
                std::string_view v = w.next("bladeinfo");
                if (v == "none")
                    clear_bi = true;
                else if (parse_bladeinfo(v, b, cp))
                    set_bi = true;
                else
                    throw failure{std::string(w.cmd) + ": bad bladeinfo '" + str(v) + "'"};
            } else {
                throw failure{std::string(w.cmd) + ": unknown option '" + str(opt) + "'"};
            }
        }
        // All accepted edits are applied inside one k.change call, so they form the single change
        // described for link set.
        k.change(l, [&] {
            if (up)
                l.flags = *up ? l.flags | F_UP : l.flags & ~F_UP;
            if (carrier)
                l.carrier = *carrier;
            if (mtu)
                l.mtu = *mtu;
            if (set_mac) {
                memcpy(l.mac, mac, 6);
                k.address_written();
            }
            if (xflags)
                l.xflags = *xflags;
            if (promisc)
                l.promisc_others = *promisc;
            if (set_bi) {
                l.has_bladeinfo = true;
                l.blade = b;
                l.cpblade = cp;
            }
            // Clearing comes after setting, so "bladeinfo none bladeinfo 1,2" sets both flags and
            // still ends with no blade information.
            if (clear_bi)
                l.has_bladeinfo = false;
        });
    } else if (sub == "del") {
        w.cmd = "link del";
        // The link is looked up before leftover words are checked, so a missing link is reported
        // first.
        link &l = existing(k, w.next("name"), w.cmd);
        w.done();
        k.destroy(l);
    } else if (sub == "show") {
        w.cmd = "link show";
        if (w.more()) {
            link &l = existing(k, w.next("name"), w.cmd);
            w.done();
            show_line(r.out, l);
            return;
        }
        // Index order runs from 1 up to links.end(), skipping indexes with no link.
        for (int i = 1; i < k.links.end(); i++)
            if (const link *l = k.links.by_index(i))
                show_line(r.out, *l);
    } else if (sub == "flap") {
        w.cmd = "link flap";
        std::string_view pat = w.next("name or prefix*");
        uint64_t count = w.num("count", 0xffffffff);
        w.done();
        if (count > kMaxFlapCount)
            throw failure{std::string(w.cmd) + ": count " + std::to_string(count) +
                          " above the bound of " + std::to_string(kMaxFlapCount)};
        // A trailing '*' selects prefix matching, so "eth*" matches every name starting with eth
        // and a lone "*" matches every link; without it, the name must already exist.
        bool prefix = !pat.empty() && pat.back() == '*';
        if (prefix)
            pat.remove_suffix(1);
        else
            existing(k, pat, w.cmd);
        std::vector<int> matched;
        for (int i = 1; i < k.links.end(); i++) {
            link *l = k.links.by_index(i);
            if (l && (prefix ? std::string_view(l->name).substr(0, pat.size()) == pat
                             : std::string_view(l->name) == pat))
                matched.push_back(i);
        }
        // Only prefix mode can get here with no match, because an exact name has already passed
        // the existing check.
        if (matched.empty())
            throw failure{std::string(w.cmd) + ": no link matches " + str(pat) + "*"};
        // count is already at most kMaxFlapCount, so the product cannot overflow; for example, 16
        // links with count 100 make 1600 changes.
        const uint64_t total = count * matched.size();
        if (total > kMaxFlapChanges)
            throw failure{std::string(w.cmd) + ": " + std::to_string(matched.size()) + " links x " +
                          std::to_string(count) + " = " + std::to_string(total) +
                          " carrier changes, above the bound of " +
                          std::to_string(kMaxFlapChanges)};
        uint64_t done = 0;
        // Each link is flipped count times before the next one starts, each flip a separate
        // change; an even count leaves the carrier as it was.
        for (int i : matched) {
            link *l = k.links.by_index(i);
            for (uint64_t n = 0; n < count; n++, done++) {
                check_stop(host, done, total, w.cmd, "carrier changes");
                k.change(*l, [&] { l->carrier = !l->carrier; });
            }
        }
    } else {
        throw failure{"link: unknown command '" + str(sub) + "'"};
    }
    // Catches extra words on paths that did not already consume or check them all.
    w.done();
}

// times, when given, holds one CLOCK_MONOTONIC stamp per line of log: `stamped` shows
// each line after its stamp as SECONDS.NANOSECONDS (benchmarks match them across blades).
void cmd_log(std::string &log, std::vector<uint64_t> *times, words &w, ctl_result &r)
{
    if (w.more()) {
        std::string_view v = w.next("clear");
        // "stamped" is recognized only for a log that has times, so "zelvo stamped" fails as an
        // unexpected word.
        if (times != nullptr && v == "stamped") {
            w.done();
            size_t line = 0;
            // A final line without a newline still gets a stamp, and a line with no recorded time
            // gets 0; a time of 1500000000 ns prints as "1.500000000 ".
            for (size_t pos = 0; pos < log.size(); line++) {
                size_t end = log.find('\n', pos);
                end = end == std::string::npos ? log.size() : end + 1;
                const uint64_t t = line < times->size() ? (*times)[line] : 0;
                char stamp[32];
                int n = snprintf(stamp, sizeof(stamp), "%lu.%09lu ",
                                 static_cast<unsigned long>(t / 1000000000u),
                                 static_cast<unsigned long>(t % 1000000000u));
                r.out.append(stamp, static_cast<size_t>(n));
                r.out.append(log, pos, end - pos);
                pos = end;
            }
            return;
        }
        if (v != "clear")
            throw failure{std::string(w.cmd) + ": unexpected '" + str(v) + "'"};
        w.done();
        // The log and its times are cleared together, so stamps stay aligned with lines.
        log.clear();
        if (times != nullptr)
            times->clear();
        return;
    }
    // With no argument, the whole log is the answer.
    r.out = log;
}

void cmd_fault(kernel &k, ctl_host &host, words &w)
{
    std::string_view what = w.next("fault (enobufs, add, del, request)");
    if (what == "enobufs") {
        w.done();
        host.fault_enobufs();
        return;
    }
    if (what != "add" && what != "del" && what != "request")
        throw failure{"fault: unknown fault '" + str(what) + "'"};
    std::string_view name = w.next("errno name or none");
    w.done();
    // "none" maps to 0, which clears the fault; unknown names give -1.
    int e = errno_by_name(name);
    if (e < 0)
        throw failure{"fault: unknown errno '" + str(name) + "'"};
    (what == "add" ? k.fault_add : what == "del" ? k.fault_del : k.fault_request) = e;
}

void cmd_stats(kernel &k, ctl_host &host, words &w, ctl_result &r)
{
    w.done();
    const counters &s = k.stats;
    char buf[1024];
    // Kernel counters come first, then the host appends its own lines, such as sockets.
    int n = snprintf(
        buf, sizeof(buf),
        "links=%zu\nnotifications_sent=%lu\nnotifications_dropped=%lu\nenobufs_reported=%lu\n"
        "dumps=%lu\nrequests_setlink=%lu\nrequests_getlink=%lu\nrequests_newlink=%lu\n"
        "requests_dellink=%lu\nrequests_siocgifflags=%lu\nrequests_siocsifflags=%lu\n"
        "requests_getxflags=%lu\nrequests_setxflags=%lu\nrequests_setrunning=%lu\n"
        "zelvo_adds=%lu\nzelvo_dels=%lu\nzelvo_errors=%lu\n",
        k.links.size(), s.notifications_sent, s.notifications_dropped, s.enobufs_reported, s.dumps,
        s.setlink, s.getlink, s.newlink, s.dellink, s.siocgifflags, s.siocsifflags, s.getxflags,
        s.setxflags, s.setrunning, s.zelvo_adds, s.zelvo_dels, s.zelvo_errors);
    r.out.append(buf, n > 0 ? n : 0);
    host.append_stats(r.out);
}

} // namespace

int errno_by_name(std::string_view name)
{
    // Accepted forms are "none" (0), a number from 1 to 4095 (taken as is, with "0" rejected), or
    // an errno name such as "ENOENT", found by scanning the numbers with strerrorname_np.
    if (name == "none")
        return 0;
    if (auto v = parse_num(name, 4095))
        return *v ? static_cast<int>(*v) : -1;
    for (int e = 1; e < 4096; e++) {
        const char *n = strerrorname_np(e);
        if (n && name == n)
            return e;
    }
    return -1;
}

ctl_result ctl_run(kernel &k, ctl_host &host, const args_t &args)
{
    ctl_result r;
    words w{args, 0, "ctl"};
    // std::exception is also caught, so errors such as a failed allocation end the command with
    // status 1 instead of escaping.
    try {
        std::string_view cmd = w.next("command");
        if (cmd == "link") {
            w.cmd = "link";
            cmd_link(k, host, w, r);
        } else if (cmd == "zelvo") {
            w.cmd = "zelvo";
            cmd_log(k.zelvo_log, nullptr, w, r);
        } else if (cmd == "requests") {
            w.cmd = "requests";
            cmd_log(k.requests, &k.request_times, w, r);
        } else if (cmd == "stats") {
            w.cmd = "stats";
            cmd_stats(k, host, w, r);
        } else if (cmd == "fault") {
            w.cmd = "fault";
            cmd_fault(k, host, w);
        } else {
            throw failure{"unknown command '" + str(cmd) + "'"};
        }
    } catch (const failure &f) {
        r.status = 1;
        // Partial output is dropped, so a failed command answers only with its error line.
        r.out.clear();
        r.err = "bladesim: " + f.text;
    } catch (const std::exception &e) {
        r.status = 1;
        r.out.clear();
        r.err = std::string("bladesim: ") + e.what();
    }
    return r;
}

} // namespace bladesim
